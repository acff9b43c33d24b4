// The media server object: its first initialisation with the undo of every step, each start
// and stop in their fixed orders, and the device wrappers over the stack.
#include "server/app/digital_media_server.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/drm/pdrm.h"
#include "server/app/dms_conf.h"
#include "server/app/dms_main.h"
#include "server/app/dms_service_register.h"
#include "server/cds/cds_entity.h"
#include "server/sync/fs_sync_auto.h"
#include "server/sync/fs_sync_list_file.h"
#include "transport/pmsd_mt_http.h"
#include "transport/pmsd_transport_event.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_ssdp_dvc.h"
#include "util/charset/pcu_detector.h"
#include "util/pu_alloc.h"
#include "util/pu_csv.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

// Builds the media server once, then starts and stops it as often as asked, with one lock around
// each start and stop. The first start runs init, whose finished steps are undone in reverse if a
// later one fails. Each start brings up the content database, the category tree, the synchroniser,
// the device and, where its service is registered, the transport manager; a stop goes through them
// backwards. Later starts keep what init built but reload the resource strings and make a new
// category tree. The object is created before all this and freed after the last stop.
constexpr const char *kTag = "digital_media_server";
// The content database answers this feature when it stores localised container titles.
constexpr uint32_t kFeatureLocalizedTitles = 3;

// The length is bounded by used, so a buffer without a terminating zero is not read past its end.
// A buffer with used 4 that holds "abc" and a zero gives "abc"; an unused one gives an empty
// string without touching data.
std::string text_of(const pu_uchar_array &buffer) {
    return buffer.used == 0
               ? std::string()
               : std::string(reinterpret_cast<const char *>(buffer.data),
                             strnlen(reinterpret_cast<const char *>(buffer.data), buffer.used));
}

// A setting read by one of the dms_conf readers; false (logged) when it is missing.
template <typename Reader>
bool read_setting(const char *key, std::string *out, Reader reader) {
    // The text is copied out before the buffer is freed. On failure *out keeps its old value, and
    // an empty setting still counts as read if the reader returns true, so callers that need text
    // must check for it themselves.
    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    const bool ok = reader(&buffer);
    if (ok) *out = text_of(buffer);
    pu_array_free(&buffer);
    if (!ok) pu_log_ev(kTag, "the setting %s is missing or unreadable", key);
    return ok;
}

// The URL path under which the HttpMediaTransport service is configured; the resource URLs
// that the populators write begin with it.
std::string media_transport_base_path(pupnp *device) {
    pu_array *descs = pupnp_dvc_get_desc_array(device);
    const uint32_t n = descs != nullptr ? pu_array_count(descs) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        auto *desc = static_cast<pupnp_dvcdsc *>(pu_array_get_pos(descs, i));
        for (uint32_t d = 0; d < pu_array_count(&desc->devices); ++d) {
            auto *dev = static_cast<pupnp_dvcdsc_device *>(pu_array_get_pos(&desc->devices, d));
            for (uint32_t s = 0; s < pu_array_count(&dev->services); ++s) {
                auto *svc =
                    static_cast<pupnp_dvcdsc_service *>(pu_array_get_pos(&dev->services, s));
                // Services without an id or path are skipped before strcmp sees them. The first
                // match in description order wins, and the path is returned as a copy that does
                // not depend on the description.
                if (svc->service_id != nullptr && svc->http_url_path != nullptr &&
                    strcmp(svc->service_id, PMSD_MT_HTTP_SERVICE_ID) == 0) {
                    return svc->http_url_path;
                }
            }
        }
    }
    // Without a configured transport service the populators still get a usable prefix, the root
    // path.
    return "/";
}

// The ContentDirectory holds pointers to parts of the server, set by init and the service
// registration. They are dropped before those parts are freed, both in teardown and in init's
// undo, so the service is not left pointing at released objects.
void clear_entity_settings() {
    content_directory_service_set_crawler(nullptr);
    content_directory_service_set_fs_synchronizer(nullptr);
    content_directory_service_set_dms_rdb(nullptr);
    content_directory_service_set_resource_strings(nullptr);
    content_directory_service_set_upload_dir_manager(nullptr);
    content_directory_service_set_populator_manager(nullptr);
    content_directory_service_set_categorizer_group(nullptr);
    content_directory_service_set_upload_enabled(false);
}

// The synchroniser's listener of the file-system content component's events.
pu_bool synchronizer_event_listener(pcrawler_fs_cds_context *context, pav_didl_object *parent,
                                    void *sync) {
    // The listener is looked up through the ops table on each event, so the same function serves
    // whichever kind of synchroniser init created.
    fs_sync *synchronizer = static_cast<fs_sync *>(sync);
    return synchronizer->ops.get_event_listener(synchronizer)(context, parent, sync);
}

// A box that has shared nothing yet may start with folders of its configuration (the example
// shares its sample media): the missing shared-folders list is written from the initial list,
// each relative folder made absolute from the working directory. A folder that does not exist
// is left out with a warning; the user's own list, once it exists, is never touched again.
bool seed_shared_folders(const char *shares, const char *initial) {
    pu_str_array lines;
    pu_str_array_init(&lines);
    pu_bool missing = false;
    if (!fs_sync_list_read_lines(initial, &lines, &missing)) {
        pu_str_array_free(&lines);
        // A missing initial list is an ordinary case and passes without a log line; only a list
        // that exists but cannot be read is worth a warning. Both give false, and the caller then
        // makes an empty list.
        if (missing) return false;
        pu_log_wv(kTag, "cannot read the initial shared folders %s; no folder is shared", initial);
        return false;
    }
    pu_uchar_buffer out;
    uint32_t listed = 0;
    char *const *entries = pu_str_array_get(&lines);
    for (uint32_t i = 0; i < pu_array_count(&lines.list); ++i) {
        pu_uchar_buffer path;
        uint32_t media_class = 0;
        if (!fs_sync_list_parse_folder_line(entries[i], path.get(), &media_class)) {
            pu_log_wv(kTag, "initial shared folder line %u of %s does not parse; left out", i + 1,
                      initial);
            continue;
        }
        // realpath makes the path absolute, resolves symbolic links and fails for a folder that
        // does not exist. Its result comes from malloc, hence the plain free below, which also has
        // to run when formatting fails.
        char *absolute = realpath(path.str(), nullptr);
        if (absolute == nullptr) {
            pu_log_wv(kTag, "initial shared folder %s: %s; left out", path.str(), strerror(errno));
            continue;
        }
        // Written as X_ShareFolder writes a folder: with its closing "/".
        const std::string folder = std::string(absolute) + "/";
        const bool ok = fs_sync_list_format_folder_line(folder.c_str(), media_class, out.get());
        if (ok) {
            pu_log_iv(kTag, "sharing %s from the initial list %s", folder.c_str(), initial);
            ++listed;
        }
        free(absolute);
        // A line that cannot be formatted gives up the whole seeding, unlike one that does not
        // parse. Nothing has been written to disk at this point.
        if (!ok) {
            pu_str_array_free(&lines);
            return false;
        }
    }
    pu_str_array_free(&lines);
    // With no usable folder nothing is written, and false lets load_synchronizer_settings create
    // the empty list instead.
    if (listed == 0) return false;
    // The write is given the folder of the target list. "/data/shares.lst" gives "/data", while a
    // bare "shares.lst" has an empty parent path and so uses ".".
    const std::string dir = std::filesystem::path(shares).parent_path().string();
    if (!fs_sync_list_write_atomic(dir.empty() ? "." : dir.c_str(), shares, out.str(),
                                   pu_array_count(out.get()))) {
        pu_log_ev(kTag, "cannot write the shared-folders list %s", shares);
        return false;
    }
    return true;
}

// The synchroniser's lists and settings named by the ContentDirectory's parameters; a missing
// name is skipped.
bool load_synchronizer_settings(fs_sync *sync) {
    struct step {
        const char *path;
        pu_bool (*load)(fs_sync *, const char *);
        const char *what;
    };
    // Pairs each path with its loader, and the steps run in table order: file types and ignore
    // patterns are in place before the shared folders are loaded. The paths are read from the
    // ContentDirectory's settings, so the services must be registered before this runs.
    const step steps[] = {
        {content_directory_service_get_sync_mime_type_list_path(),
         sync->ops.load_shared_file_type_list, "shared file types"},
        {content_directory_service_get_ignore_pattern_list_path(), sync->ops.load_ignore_patterns,
         "ignore patterns"},
        {content_directory_service_get_thumbnailer_path(), sync->ops.load_thumbnailer_command,
         "thumbnail command"},
        {content_directory_service_get_sync_dir_list_path(), sync->ops.load_sync_dir_list,
         "shared folders"},
    };
    // The first start of a box has shared nothing yet: its shared-folders list starts empty.
    const char *shares = content_directory_service_get_sync_dir_list_path();
    struct stat st {};
    // Only a list that does not exist is seeded. Any other stat error, such as a denied folder,
    // leaves the file alone and lets the load step report the trouble.
    if (shares != nullptr && stat(shares, &st) != 0 && errno == ENOENT) {
        const char *initial = content_directory_service_get_initial_sync_dir_list_path();
        if (initial == nullptr || !seed_shared_folders(shares, initial)) {
            // O_EXCL makes open fail if the file has appeared since the stat, so an existing list
            // is neither truncated nor replaced. A failure is not reported here; the load step
            // below meets the same path.
            const int fd = open(shares, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                close(fd);
                pu_log_iv(kTag, "no folder is shared yet (%s made empty)", shares);
            }
        }
    }
    for (const step &s : steps) {
        if (s.path == nullptr) continue;
        if (!s.load(sync, s.path)) {
            pu_log_ev(kTag, "cannot load the %s from %s", s.what, s.path);
            return false;
        }
    }
    return true;
}

// The DRM library keeps its private data in a folder of its own; a missing one is made
// (readable by the server alone), its missing parents with the usual folder mode.
bool make_private_data_home(const std::string &home) {
    if (home.empty()) return false;
    if (pu_file_is_dir(home.c_str())) return true;
    // The search starts one character before the last, which skips a closing slash.
    // "/var/lib/drm/" has 13 characters, so it starts at index 11, finds the slash at 8 and makes
    // "/var/lib" first; "/var/lib/drm" gives the same parent.
    const size_t slash = home.find_last_of('/', home.size() - 2);
    // A slash at index 0 means the parent is the root, and no slash means the working directory;
    // neither has to be made.
    if (slash != std::string::npos && slash > 0 &&
        !pmsd_cds_component_fs_make_dirs(home.substr(0, slash).c_str())) {
        return false;
    }
    // The second test accepts a folder that something else created between the first check and
    // mkdir.
    return mkdir(home.c_str(), 0700) == 0 || pu_file_is_dir(home.c_str());
}

// The crawler's root container takes the localised title of the shared folders.
bool set_folders_title(digital_media_server *server) {
    // Used on later starts, after the resource strings have been loaded again, so a changed
    // language reaches the root container. An empty title leaves the container as it is and counts
    // as success. The first start needs no such call because init hands the title to the
    // synchroniser's constructor.
    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    dms_resource_strings_get(&server->resource_strings, "{{CDS:Folders}}", &buffer);
    const std::string title = text_of(buffer);
    pu_array_free(&buffer);
    return title.empty() || server->sync->ops.set_root_container_title(server->sync, title.c_str());
}

void teardown_media_transport(digital_media_server *server) {
    dms_component_fs_remove_upload_handlers(server);
    pmsd_mt_http_set_cacher(nullptr);
}

// Steps done so far, undone last first unless the whole initialisation succeeds.
class undo_list {
public:
    // Runs on every return from init, so an early return false is enough to clean up. Reverse
    // order means a step is undone before the ones it was built on.
    ~undo_list() {
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
    }
    void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
    // Emptying the list turns the destructor into a no-op and leaves the built parts to teardown.
    void keep() { steps_.clear(); }

private:
    std::vector<std::function<void()>> steps_;
};

// Each part adds its undo step right after it has been built. A new part needs a matching line in
// teardown as well, because the undo list covers only a failed init.
bool init(digital_media_server *server) {
    undo_list undo;
    pupnp *device = dms_get_device(server);
    const std::string conf = server->conf_path;
    // These adapt the dms_conf readers to the one-argument form that read_setting calls. The first
    // kind binds the device; the second also binds the configuration path.
    auto conf_reader = [&](auto fn) { return [=](pu_uchar_array *b) { return fn(device, b); }; };
    auto dir_reader = [&](auto fn) {
        return [=](pu_uchar_array *b) { return fn(device, conf.c_str(), b); };
    };

    if (!dms_device_init(server, 0)) return false;
    // Added before the device is set up, so a configuration that fails to load still releases the
    // device. component_fs is cleared with it.
    undo.add([server] {
        dms_device_free(server);
        server->component_fs = nullptr;
    });
    std::string device_conf;
    if (!read_setting(
            "the media server's device configuration", &device_conf,
            [&](pu_uchar_array *b) { return dms_conf_get_device_conf_path(conf.c_str(), b); }) ||
        !dms_device_setup(server, device_conf.c_str())) {
        return false;
    }

    cds_work_dir_list_init(&server->temp_dirs);
    // Added while the list is still empty, so a failure on the second directory also empties and
    // unlists the first. Freeing the list runs the preparation once more on what was added.
    undo.add([server] { cds_work_dir_list_free(&server->temp_dirs); });
    std::string temp_dir, cache_temp_dir;
    if (!read_setting("temp_dir_conf_path", &temp_dir,
                      dir_reader(dms_conf_get_temp_dir_conf_path)) ||
        !read_setting("cache_temp_dir_conf_path", &cache_temp_dir,
                      dir_reader(dms_conf_get_cache_temp_dir_conf_path))) {
        return false;
    }
    // Both directories are emptied here, before the cache store and the synchroniser are given
    // their paths. If the two settings name the same directory, it is listed once and the second
    // add succeeds.
    for (const std::string &dir : {temp_dir, cache_temp_dir}) {
        if (!cds_work_dir_list_add(&server->temp_dirs, dir.c_str())) {
            pu_log_ev(kTag, "cannot prepare the work directory %s", dir.c_str());
            return false;
        }
    }

    std::string db_path, lite_db_path, metadata_xml_path;
    if (!read_setting("dms_db_path", &db_path, conf_reader(dms_conf_get_dms_db_path)) ||
        !read_setting("dms_lite_db_path", &lite_db_path,
                      conf_reader(dms_conf_get_dms_lite_db_path)) ||
        !read_setting("metadata_xml_path", &metadata_xml_path,
                      conf_reader(dms_conf_get_metadata_xml_path))) {
        return false;
    }
    if (!dms_rdb_init(&server->rdb, db_path.c_str(), lite_db_path.c_str(),
                      metadata_xml_path.c_str())) {
        pu_log_ev(kTag, "cannot set up the content database (%s=%s, lite %s)",
                  dms_rdb_type_variable(),
                  getenv(dms_rdb_type_variable()) != nullptr ? getenv(dms_rdb_type_variable())
                                                             : "(unset)",
                  lite_db_path.c_str());
        return false;
    }
    undo.add([server] { dms_rdb_free(&server->rdb); });
    // Asked once and kept in the server, because the resource strings need it here and each
    // start's category tree needs it again.
    server->localized_titles = dms_rdb_is_feature_supported(&server->rdb, kFeatureLocalizedTitles);

    std::string cache_db_path, cache_dir;
    if (!read_setting("cache_db_path", &cache_db_path, conf_reader(dms_conf_get_cache_db_path))) {
        return false;
    }
    // No cache folder setting leaves the cache disabled.
    {
        pu_uchar_array buffer;
        pu_uchar_array_init(&buffer);
        if (dms_conf_get_cache_dir_conf_path(device, conf.c_str(), &buffer)) {
            cache_dir = text_of(buffer);
        }
        pu_array_free(&buffer);
    }
    if (!dms_cache_store_init(&server->cache_store, cache_db_path.c_str(), cache_dir.c_str(),
                              cache_temp_dir.c_str())) {
        return false;
    }
    // teardown looks at this flag before it frees the store, and the undo step resets it.
    server->cache_store_ready = 1;
    undo.add([server] {
        dms_cache_store_free(&server->cache_store);
        server->cache_store_ready = 0;
    });

    if (!dms_audio_codecs_init(&server->audio_codecs)) return false;
    undo.add([server] { dms_audio_codecs_free(&server->audio_codecs); });
    if (!dms_image_decoders_init(&server->image_decoders)) return false;
    undo.add([server] { dms_image_decoders_free(&server->image_decoders); });
    if (!dms_parser_factories_init(&server->parser_factories)) return false;
    undo.add([server] { dms_parser_factories_free(&server->parser_factories); });
    if (!dms_populators_init(&server->populators)) return false;
    undo.add([server] { dms_populators_free(&server->populators); });
    pmedia_extractor_list_init(&server->extractors);
    // A failed fill has already cleared the list, so the undo step is added only after success.
    if (!cds_media_extractor_list_init(&server->extractors)) return false;
    undo.add([server] { cds_media_extractor_list_clear(&server->extractors); });

    std::string language_path, resource_path;
    if (!read_setting("cds_language_conf_path", &language_path,
                      conf_reader(dms_conf_get_cds_language_conf_path)) ||
        !read_setting("resource_xml_path", &resource_path,
                      conf_reader(dms_conf_get_resource_xml_path))) {
        return false;
    }
    if (!dms_resource_strings_init(&server->resource_strings, language_path.c_str(),
                                   resource_path.c_str())) {
        return false;
    }
    // Placed between the init and the load, so strings that cannot be loaded are still freed. The
    // localised-titles setting is also made before the load.
    undo.add([server] { dms_resource_strings_free(&server->resource_strings); });
    dms_resource_strings_set_localized_titles(&server->resource_strings, server->localized_titles);
    if (!dms_resource_strings_load(&server->resource_strings)) {
        pu_log_ev(kTag, "cannot load the resource strings %s (language file %s)",
                  resource_path.c_str(), language_path.c_str());
        return false;
    }
    dms_conf_sync_info sync_info{};
    if (!dms_conf_get_sync_info(device, &sync_info)) {
        pu_log_ev(kTag, "the sync settings (sync_info_conf_path) are missing or malformed");
        return false;
    }

    // The file-system synchroniser; in the automatic mode change notifications drive it.
    {
        pu_uchar_array buffer;
        pu_uchar_array_init(&buffer);
        // The synchroniser takes its root container's title at creation, which is why the resource
        // strings had to be loaded first.
        dms_resource_strings_get(&server->resource_strings, "{{CDS:Folders}}", &buffer);
        const std::string title = text_of(buffer);
        pu_array_free(&buffer);
        // Both constructors take the database, parser factories, populators and cacher, so this
        // step can come only after those are built. Only the non-automatic one is also given the
        // device.
        server->sync =
            sync_info.mode == DMS_CONF_SYNC_MODE_AUTO
                ? fs_sync_auto_create(dms_rdb_get(&server->rdb), server->parser_factories.list,
                                      &server->populators.manager, temp_dir.c_str(),
                                      &server->cache_store.cacher, title.c_str(), &server->rdb,
                                      &server->resource_strings)
                : fs_sync_create(device, dms_rdb_get(&server->rdb), server->parser_factories.list,
                                 &server->populators.manager, temp_dir.c_str(),
                                 &server->cache_store.cacher, title.c_str(), &server->rdb,
                                 &server->resource_strings);
    }
    if (server->sync == nullptr) {
        pu_log_ev(kTag, "cannot create the file-system synchroniser");
        return false;
    }
    undo.add([server] {
        server->sync->ops.free(server->sync);
        server->sync = nullptr;
    });
    // A schedule applies to the periodic mode alone. Automatic mode waits for notifications, and
    // any other mode gets no schedule here.
    if (sync_info.mode == DMS_CONF_SYNC_MODE_PERIODIC) {
        fs_sync_set_sync_schedule(server->sync, sync_info.interval, sync_info.first_due_time);
    }

    std::string upload_dir_path;
    if (!read_setting("upload_dir_conf_path", &upload_dir_path,
                      conf_reader(dms_conf_get_upload_dir_conf_path)) ||
        !upload_dir_manager_init(&server->upload_dirs, upload_dir_path.c_str())) {
        return false;
    }
    undo.add([server] { upload_dir_manager_free(&server->upload_dirs); });
    if (!media_transport_manager_init(&server->transport_manager, device, dms_rdb_get(&server->rdb),
                                      server->sync)) {
        pu_log_ev(kTag, "cannot create the media transport manager");
        return false;
    }
    undo.add([server] { media_transport_manager_free(&server->transport_manager); });

    // The registrations go with the device when it is freed; the entity's settings and the
    // transport's cacher and upload handlers are process-wide and are cleared here.
    undo.add(clear_entity_settings);
    // Both steps are added before the registration, so settings made by a registration that fails
    // part way are cleared as well. Being last in the list so far, they run before the transport
    // manager, the synchroniser and the populators are freed.
    undo.add([server] { teardown_media_transport(server); });
    if (!dms_service_register(server)) return false;
    // The setters take objects owned by the server, and the service keeps using them until
    // clear_entity_settings. They follow the registration and come before any start, so no request
    // can find them unset.
    content_directory_service_set_crawler(fs_sync_get_crawler(server->sync));
    content_directory_service_set_populator_manager(&server->populators.manager);
    content_directory_service_set_categorizer_group(
        dms_category_tree_get_group(&server->category_tree));

    uint32_t max_heap_size = 0;
    // An optional limit: when it cannot be read, the populators keep the value they have. The port
    // below is different, and a failure to read it ends init.
    if (dms_conf_get_max_heap_size_conf_path(device, &max_heap_size)) {
        dms_populators_set_max_heap_size(&server->populators, max_heap_size);
    }
    uint16_t ake_port = 0;
    if (!dms_conf_get_ake_port(device, &ake_port)) return false;
    // config only borrows the text of this string, so the string is kept in a variable of its own
    // and not taken from a temporary.
    const std::string base_path = media_transport_base_path(device);
    dms_populators_config config{};
    config.image_decoders = server->image_decoders.list;
    config.audio_codecs = server->audio_codecs.list;
    config.cache_store = &server->cache_store;
    config.base_path = base_path.c_str();
    config.conf_path = server->conf_path;
    config.device = device;
    config.parameters = dms_conf_get_param_list(device);
    config.ake_port = ake_port;
    if (!dms_populators_setup(&server->populators, &config)) return false;

    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    pu_bool capable = false;
    const bool upload_ok = dms_upload_capability_get(device, &capable, &buffer);
    pu_array_free(&buffer);
    if (!upload_ok) return false;
    // Uploading has to be allowed in three places: the service, the synchroniser's objects and the
    // populators' objects. In DIDL-Lite a restricted object may not be changed by a client, so the
    // restriction is lifted along with enabling uploads. Without an upload capability none of
    // these are touched.
    if (capable) {
        content_directory_service_set_upload_enabled(true);
        server->sync->ops.set_restricted(server->sync, false);
        if (!dms_populators_set_restricted(&server->populators, 0)) return false;
    }

    std::string locale;
    pu_uchar_array locale_buffer;
    pu_uchar_array_init(&locale_buffer);
    // The locale is optional. It goes to the character-set detector before the synchroniser's
    // lists are loaded, and an empty or unreadable one leaves the detector as it was.
    if (dms_conf_get_locale_conf_path(device, &locale_buffer)) locale = text_of(locale_buffer);
    pu_array_free(&locale_buffer);
    if (!locale.empty()) {
        pu_log_iv(kTag, "locale is %s", locale.c_str());
        pcu_detector_set_locale2_by_str(locale.c_str());
    }

    // The synchroniser's settings are loaded before the upload directories are linked to it, and
    // before its shared types are asked for below.
    if (!load_synchronizer_settings(server->sync) ||
        !upload_dir_manager_set_synchronizer(&server->upload_dirs, server->sync)) {
        return false;
    }
    // The ContentDirectory's SourceProtocolInfo and upload profiles follow the shared types.
    pu_str_array mime_types;
    pu_str_array_init(&mime_types);
    // The list is freed whichever half fails, so the result is kept in a flag and tested
    // afterwards.
    const bool types_ok = server->sync->ops.get_shared_mime_types(server->sync, &mime_types) &&
                          cds_refresh_media_lists(&mime_types);
    pu_str_array_free(&mime_types);
    if (!types_ok) {
        pu_log_ev(kTag, "cannot build the protocol information of the shared file types");
        return false;
    }

    // The order matters in this aggregate: each callback is followed by the argument it will be
    // called with, and here both arguments are the synchroniser. synchronizer_event_listener casts
    // its argument back to fs_sync, so another pointer must not be put there.
    const dms_component_fs_sources sources = {
        fs_sync_get_crawler(server->sync), fs_sync_component_fs_get_sync_dir_list_handler,
        server->sync, synchronizer_event_listener, server->sync};
    if (!dms_component_fs_setup(server, &sources)) return false;

    // The DRM library's global state serves the transporters of the HttpMediaTransport
    // service; it is made only when that service is part of the device.
    if (dms_service_is_registered(server, PMSD_MT_HTTP_SERVICE_ID)) {
        std::string home;
        if (!read_setting("private_data_home_path", &home, [&](pu_uchar_array *b) {
                return dms_conf_get_private_data_home_path(device, b);
            })) {
            return false;
        }
        if (!make_private_data_home(home)) {
            pu_log_ev(kTag, "cannot make the DRM library's folder %s", home.c_str());
            return false;
        }
        // This call signals failure with 0, not with a negative value.
        if (pdrm_global_create(home.c_str()) == 0) {
            pu_log_ev(kTag, "cannot create the DRM library's state in %s", home.c_str());
            return false;
        }
        // Nothing after this can fail, so no undo step is needed. teardown reads the flag, since a
        // device without the transport service never creates the DRM state.
        server->drm_global = 1;
    }
    undo.keep();
    return true;
}

// Called only for a fully initialised server that has been stopped. Process-wide settings go first
// because they point into the parts freed below. The device is freed while the synchroniser still
// exists, and the synchroniser goes before the cache store whose cacher it was given. This order
// is not the plain reverse used by init's undo list.
void teardown(digital_media_server *server) {
    teardown_media_transport(server);
    clear_entity_settings();
    media_transport_manager_free(&server->transport_manager);
    upload_dir_manager_free(&server->upload_dirs);
    dms_resource_strings_free(&server->resource_strings);
    cds_media_extractor_list_clear(&server->extractors);
    dms_populators_free(&server->populators);
    dms_parser_factories_free(&server->parser_factories);
    dms_image_decoders_free(&server->image_decoders);
    dms_audio_codecs_free(&server->audio_codecs);
    dms_rdb_free(&server->rdb);
    cds_work_dir_list_free(&server->temp_dirs);
    if (server->drm_global) pdrm_global_free();
    server->drm_global = 0;
    dms_device_free(server);
    server->component_fs = nullptr;
    if (server->sync != nullptr) server->sync->ops.free(server->sync);
    server->sync = nullptr;
    if (server->cache_store_ready) dms_cache_store_free(&server->cache_store);
    server->cache_store_ready = 0;
}

// Reads the paths again from the device, as init kept them only in local variables. A setting that
// cannot be read logs its own line and leaves an empty name in the message, so the results are not
// checked.
void log_database_failure(digital_media_server *server) {
    pupnp *device = dms_get_device(server);
    std::string lite, older;
    read_setting("dms_lite_db_path", &lite,
                 [&](pu_uchar_array *b) { return dms_conf_get_dms_lite_db_path(device, b); });
    read_setting("dms_db_path", &older,
                 [&](pu_uchar_array *b) { return dms_conf_get_dms_db_path(device, b); });
    pu_log_ev(kTag,
              "cannot start the content database %s (or %s for the older back end): its folder "
              "must be writable, and a missing file is made from its template, the file name "
              "followed by \".bak\"",
              lite.c_str(), older.c_str());
}

// The category tree of one start; false leaves nothing of it.
bool start_category_tree(digital_media_server *server) {
    dms_category_tree *tree = &server->category_tree;
    // A failed init leaves nothing to free. From here on every failure passes through the free
    // below, so the caller stops the tree only after a true result.
    if (!dms_category_tree_init(tree, &server->resource_strings)) return false;
    dms_category_tree_set_localized_titles(tree, server->localized_titles);
    const char *patterns = content_directory_service_get_category_ignore_pattern_list_path();
    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    pu_bool capable = false;
    // The chain fixes the order: ignore patterns are loaded before the tree is built, the
    // restricted value is set on the built tree, and the start against the database comes last. A
    // null pattern path skips that load, and a device without upload capability keeps the tree's
    // own restricted value.
    bool ok = (patterns == nullptr || dms_category_tree_load_ignore_patterns(tree, patterns)) &&
              dms_category_tree_build(tree) &&
              dms_upload_capability_get(dms_get_device(server), &capable, &buffer) &&
              (!capable || dms_category_tree_set_restricted_value(tree, 1)) &&
              dms_category_tree_start(tree, dms_rdb_get(&server->rdb));
    pu_array_free(&buffer);
    if (!ok) {
        pu_log_ev(kTag, "cannot build the category tree");
        dms_category_tree_free(tree);
    }
    return ok;
}

void stop_category_tree(digital_media_server *server) {
    // Freed as well as stopped, since the next start initialises a new tree in the same member.
    dms_category_tree_stop(&server->category_tree);
    dms_category_tree_free(&server->category_tree);
}

}  // namespace

pupnp *dms_get_device(digital_media_server *server) {
    return &server->device.handle;
}

// Gives nullptr before init has created the synchroniser and after teardown, so callers have to
// check.
pcrawler_fs *dms_get_crawler(digital_media_server *server) {
    return server->sync != nullptr ? fs_sync_get_crawler(server->sync) : nullptr;
}

pu_bool dms_device_init(digital_media_server *server, uint16_t port) {
    memset(&server->device, 0, sizeof(server->device));
    if (!pupnp_init(&server->device.handle, 0, port)) {
        pu_log_ev(kTag, "cannot create the media server's UPnP device");
        return false;
    }
    server->device.http_port = port;
    return true;
}

pu_bool dms_device_setup(digital_media_server *server, const char *device_conf_path) {
    pupnp *device = dms_get_device(server);
    // The parts are switched on before the description is loaded. The SSDP listener and
    // advertisement are what let control points discover this device.
    if (!pupnp_enable_netif_monitor(device, true) || !pupnp_dvc_enable_http_server(device, true) ||
        !pupnp_dvc_enable_ssdp_listener(device, true) ||
        !pupnp_dvc_enable_ssdp_advertisement(device, true)) {
        pu_log_ev(kTag, "cannot enable the parts of the media server's UPnP device");
        return false;
    }
    if (!pupnp_dvc_setup(device, device_conf_path)) {
        pu_log_ev(kTag, "cannot set up the media server device from %s", device_conf_path);
        return false;
    }
    // init asks for port 0, so the number reported by the stack replaces it here. The start's
    // failure message uses this value.
    return pupnp_get_http_port(device, &server->device.http_port);
}

pu_bool dms_device_start(digital_media_server *server) {
    pupnp *device = dms_get_device(server);
    if (pupnp_start(device)) return true;
    // A failed start of the stack keeps what the services' start-before step made (the
    // access-control service's control point, whose free would reach the interface monitor
    // after the stack has freed it); their stop-after step undoes it, as a stop would.
    pupnp_impl *state = pupnp_get_impl(device);
    if (state != nullptr) pupnp_svcmgr_stop_after(&state->svcmgr);
    return false;
}

void dms_device_stop(digital_media_server *server) {
    pupnp_stop(dms_get_device(server));
}

void dms_device_free(digital_media_server *server) {
    pupnp_free(dms_get_device(server));
}

pu_bool dms_upload_capability_get(pupnp *device, pu_bool *capable, pu_uchar_array *buffer) {
    *capable = false;
    pu_array *descs = pupnp_dvc_get_desc_array(device);
    // False means that there is no description to look at. A description without devices, without
    // a UDN or without the capability element is a valid answer: the call succeeds and *capable
    // stays false.
    if (descs == nullptr || pu_array_count(descs) == 0) return false;
    auto *desc = static_cast<pupnp_dvcdsc *>(pu_array_get_pos(descs, 0));
    if (pu_array_count(&desc->devices) == 0) return true;
    // Only the first device of the first description is asked.
    auto *root = static_cast<pupnp_dvcdsc_device *>(pu_array_get_pos(&desc->devices, 0));
    if (root->udn == nullptr ||
        !pupnp_dvc_read_dvcdsc_element(device, root->udn, "dlna:X_DLNACAP", buffer)) {
        return true;
    }
    const std::string text = text_of(*buffer);
    pu_str_array values;
    pu_str_array_init(&values);
    if (pu_csv_split(text.c_str(), &values)) {
        for (uint32_t i = 0; i < pu_array_count(&values.list); ++i) {
            const char *v = pu_str_array_get_pos(&values, i);
            // Values are compared whole and with case, and one match is enough:
            // "av-upload,image-upload" stops at the first value, while a list without any of the
            // three names leaves *capable false. A text that cannot be split also counts as no
            // upload capability.
            if (strcmp(v, "audio-upload") == 0 || strcmp(v, "image-upload") == 0 ||
                strcmp(v, "av-upload") == 0) {
                *capable = true;
                break;
            }
        }
    }
    pu_str_array_free(&values);
    return true;
}

pu_bool digital_media_server_create(digital_media_server *server, const char *conf_path) {
    // Zeroes the flags that start, stop and teardown test. Only the path copy and the lock are
    // made here; everything costly waits for the first start.
    memset(server, 0, sizeof(*server));
    if (conf_path == nullptr) return false;
    if (!pu_str_clone(conf_path, &server->conf_path)) return false;
    if (!pu_mutex_create(&server->lock)) {
        pu_alloc_free(server->conf_path);
        server->conf_path = nullptr;
        return false;
    }
    return true;
}

// Does not stop a running server and does not take the lock, so digital_media_server_stop must
// have returned and no other thread may still use the object. A server that was never started has
// no parts to tear down.
void digital_media_server_free(digital_media_server *server) {
    if (server->initialised) teardown(server);
    server->initialised = 0;
    pu_mutex_free(&server->lock);
    pu_alloc_free(server->conf_path);
    server->conf_path = nullptr;
}

pu_bool digital_media_server_start(digital_media_server *server) {
    // Held for the whole start, including the slow first initialisation, so a stop from another
    // thread waits and then sees either a running server or one that has been rolled back.
    pu_mutex_lock(&server->lock);
    // True does not prove that the server runs: once a stop of the program has been requested, the
    // call returns true without starting anything.
    if (server->running || dms_stop_requested()) {
        pu_mutex_unlock(&server->lock);
        return true;
    }
    server->running = 1;
    pu_elapse watch;
    pu_elapse_start(&watch);
    pu_log_iv(kTag, "+++ start");
    bool ok = true;
    if (!server->initialised) {
        // The hook runs once init has succeeded. A failed init leaves initialised at 0, so the
        // next start builds everything from the beginning.
        ok = init(server) && dms_post_init_hook();
        if (ok) server->initialised = 1;
    } else {
        // A restart keeps the database object, populators and synchroniser, and picks up changed
        // strings before the parts that use them start.
        ok = dms_resource_strings_load(&server->resource_strings) && set_folders_title(server);
    }
    // Each flag records that its part really started. Since && skips the remaining steps after a
    // failure, the rollback below touches only parts whose flag is set.
    bool rdb = false, tree = false, device = false, crawler = false;
    ok = ok && (rdb = dms_rdb_start(&server->rdb));
    if (!ok && server->initialised) log_database_failure(server);
    ok = ok && (tree = start_category_tree(server));
    if (ok) {
        // Needs the database to be running. Its result is not used, so titles that cannot be
        // updated do not prevent the start.
        dms_rdb_update_localized_titles(&server->rdb, &server->resource_strings, nullptr, nullptr);
        // The synchroniser's crawler makes the shared folders' root container as it starts; it
        // starts before the device, so a client that reaches the device finds that container.
        crawler = ok = server->sync->ops.start(server->sync);
        if (!ok) pu_log_ev(kTag, "cannot start the file-system synchroniser");
    }
    if (ok) {
        device = ok = dms_device_start(server);
        if (!ok) {
            pu_log_ev(kTag, "cannot start the media server's UPnP device (HTTP port %u)",
                      static_cast<unsigned>(server->device.http_port));
        }
    }
    // The transport manager comes last and only when its service is part of the device. It needs
    // no flag in the rollback, because if it fails nothing after it has been started.
    if (ok && dms_service_is_registered(server, PMSD_MT_HTTP_SERVICE_ID)) {
        ok = media_transport_manager_start(&server->transport_manager);
        server->transport_manager_started = ok;
    }
    // Undoes the started parts in reverse and resets running, so a later call can try again. What
    // init built stays for that attempt, because initialised is not changed here.
    if (!ok) {
        if (device) dms_device_stop(server);
        if (crawler) server->sync->ops.stop(server->sync);
        if (tree) stop_category_tree(server);
        if (rdb) dms_rdb_stop(&server->rdb);
        pu_log_iv(kTag, "xxx start");
        server->running = 0;
        pu_mutex_unlock(&server->lock);
        return false;
    }
    pu_log_iv(kTag, "--- start (%u msec)", pu_elapse_total(&watch));
    pu_mutex_unlock(&server->lock);
    return true;
}

void digital_media_server_stop(digital_media_server *server) {
    pu_mutex_lock(&server->lock);
    // A stop without a running server does nothing, so repeated stops are harmless.
    if (server->running) {
        pu_elapse watch;
        pu_elapse_start(&watch);
        pu_log_iv(kTag, "+++ stop");
        // The flag is set only by a start that found the transport service, so a device without it
        // skips this step.
        if (server->transport_manager_started) {
            media_transport_manager_stop(&server->transport_manager);
            server->transport_manager_started = 0;
        }
        // The device goes before the synchroniser, the tree and the database, so clients can no
        // longer reach the services while the data behind them is being closed. initialised stays
        // set, and the next start skips init.
        dms_device_stop(server);
        server->sync->ops.stop(server->sync);
        stop_category_tree(server);
        dms_rdb_stop(&server->rdb);
        pu_log_iv(kTag, "--- stop (%u msec)", pu_elapse_total(&watch));
        server->running = 0;
    }
    pu_mutex_unlock(&server->lock);
}
