// The device facade (see pupnp_dvc.h): device setup and the description placeholders and
// elements.
//
// A setup that fails after services were registered (by a plug-in, or the built-in services)
// frees those services before it drops the descriptions their instances point into.
#include "upnp/pupnp_dvc.h"

#include <string.h>

#include "upnp/pupnp.h"
#include "upnp/pupnp_dvcconf.h"
#include "upnp/pupnp_dvcdsc.h"
#include "util/pu_log.h"

namespace {

constexpr const char *kTag = "pupnp_dvc";
// Room for services beyond the declared entries.
constexpr uint32_t kSpareServices = 2;

// The argument must point to a uint32_t that the caller has set to 0; each visited service entry
// adds one to it.
pu_bool count_entry(pupnp_dvcdsc_service *, pupnp_dvcdsc *, pupnp_dvcdsc_device *, void *argument) {
    ++*static_cast<uint32_t *>(argument);
    return true;
}

// Only ever sets the flag, never clears it, so a single device with ipv6 is enough whatever the
// order of the visit. The caller starts it at false.
pu_bool find_ipv6(pupnp_dvcdsc_device *device, pupnp_dvcdsc *, void *argument) {
    if (device->ipv6) *static_cast<bool *>(argument) = true;
    return true;
}

// Sets the pairs one by one without emptying the target first. On failure it stops at once, and
// the pairs already set stay there.
bool copy_param(const pu_param *from, pu_param *to) {
    for (uint32_t i = 0; i < pu_param_length(from); ++i) {
        int32_t at = static_cast<int32_t>(i);
        if (!pu_param_set(to, pu_param_get_name(from, at), pu_param_get_value(from, at))) {
            return false;
        }
    }
    return true;
}

// Applies a parsed configuration in dependency order: placeholders, then descriptions, then the
// services counted from them. It returns at the first failure and undoes nothing itself;
// pupnp_dvc_setup does the clearing.
bool setup(pupnp_impl *state, const pupnp_dvcconf *conf) {
    const pupnp_http_part_ops *http = pupnp_parts_get_http();
    const pupnp_ssdp_part_ops *ssdp = pupnp_parts_get_ssdp();
    // Has to come before the descriptions are registered, since registration is given these
    // placeholders. Those stored earlier through pupnp_dvc_set_dvcdsc_placeholder are not cleared.
    if (!copy_param(&conf->placeholders, &state->placeholders)) return false;
    // Without a configured port the parts keep the one they have. Either part may be absent, or
    // may leave the operation null.
    if (conf->port_set) {
        if (http != nullptr && http->set_port != nullptr) http->set_port(state, conf->port);
        if (ssdp != nullptr && ssdp->set_port != nullptr) ssdp->set_port(state, conf->port);
    }
    if (ssdp != nullptr && ssdp->set_max_age != nullptr) ssdp->set_max_age(state, conf->max_age);

    pupnp_dvcdscmgr_clear_dvcdsc_array(&state->dvcdscmgr);
    for (uint32_t i = 0; i < pu_array_count(&conf->desc_list); ++i) {
        auto *info = static_cast<const pupnp_dvcdsc_info *>(pu_array_get_pos(&conf->desc_list, i));
        if (!pupnp_dvcdscmgr_register_dvcdsc(&state->dvcdscmgr, info->location, info->path,
                                             &state->placeholders)) {
            pu_log_ev(kTag, "invalid device description %s", info->path);
            return false;
        }
    }

    // Emptied first, unlike the placeholders, so aliases from an earlier failed attempt do not
    // linger.
    pu_str_array_truncate(&state->url_aliases);
    if (!copy_param(&conf->url_aliases, &state->url_aliases)) return false;
    // The count is only right once every description is registered. With 3 declared entries, for
    // example, room for 5 services is requested.
    uint32_t entries = 0;
    pupnp_dvcdscmgr_visit_service_desc(&state->dvcdscmgr, count_entry, &entries);
    if (!pupnp_svcmgr_allocate(&state->svcmgr, entries + kSpareServices)) return false;

    bool ipv6 = false;
    pupnp_dvcdscmgr_visit_device_desc(&state->dvcdscmgr, find_ipv6, &ipv6);
    // Adds IPv6 to the versions already in use; no bit is ever removed here.
    if (ipv6) state->ip_version |= PUPNP_IP_VERSION_V6;

    // A configuration without a plug-in is valid and goes straight on to the built-in services.
    if (conf->plugin != nullptr && !pupnp_svcmgr_register_plugin(&state->svcmgr, conf->plugin)) {
        return false;
    }
    return pupnp_svcmgr_register_http_service_desc(&state->svcmgr) &&
           pupnp_svcmgr_register_http_service_doc(&state->svcmgr);
}

}  // namespace

// Once setup has succeeded, further calls return true without reading the file, even for a
// different path. A null path is still refused.
pu_bool pupnp_dvc_setup(pupnp *handle, const char *conf_path) {
    pupnp_impl *state = pupnp_get_impl(handle);
    if (state == nullptr || conf_path == nullptr) return false;
    if (state->setup) return true;
    // Initialised before parsing, so that the single free below is valid whether parsing, setup or
    // neither fails.
    pupnp_dvcconf conf;
    pupnp_dvcconf_init(&conf);
    bool ok = pupnp_dvcconf_parse(&conf, conf_path);
    if (!ok) {
        pu_log_ev(kTag, "invalid device configuration %s", conf_path);
    } else {
        ok = setup(state, &conf);
    }
    pupnp_dvcconf_free(&conf);
    // The setup flag stays 0 on this path, so a later call runs the whole sequence again.
    if (!ok) {
        pupnp_svcmgr_clear_services(&state->svcmgr);
        pupnp_dvcdscmgr_clear_dvcdsc_array(&state->dvcdscmgr);
        return false;
    }
    // Set last, only after everything succeeded; from here on placeholders can no longer be
    // changed.
    state->setup = 1;
    return true;
}

// Returns the stack's own array, not a copy, so the caller must not free it. Null when the handle
// yields no state.
pu_array *pupnp_dvc_get_desc_array(pupnp *handle) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state == nullptr ? nullptr : &state->dvcdscmgr.descs;
}

// Searches every device of every registered description for an exact, case-sensitive match and
// stops at the first. It looks at declarations, not at registered services, so it finds nothing
// before descriptions are loaded.
pu_bool pupnp_dvc_declares_service(pupnp *handle, const char *service_id) {
    pu_array *descs = pupnp_dvc_get_desc_array(handle);
    // The null tests sit in the loop condition, ahead of the count, so a null handle or id falls
    // through to false.
    for (uint32_t i = 0; descs != nullptr && service_id != nullptr && i < pu_array_count(descs);
         ++i) {
        auto *desc = static_cast<pupnp_dvcdsc *>(pu_array_get_pos(descs, i));
        for (uint32_t j = 0; j < pu_array_count(&desc->devices); ++j) {
            auto *dev = static_cast<pupnp_dvcdsc_device *>(pu_array_get_pos(&desc->devices, j));
            for (uint32_t k = 0; k < pu_array_count(&dev->services); ++k) {
                auto *s = static_cast<pupnp_dvcdsc_service *>(pu_array_get_pos(&dev->services, k));
                if (s->service_id != nullptr && strcmp(s->service_id, service_id) == 0) return true;
            }
        }
    }
    return false;
}

// Refused after setup because the descriptions have by then been registered with the existing
// placeholders, and a late value would not be applied by this call.
pu_bool pupnp_dvc_set_dvcdsc_placeholder(pupnp *handle, const char *key, const char *value) {
    pupnp_impl *state = pupnp_get_impl(handle);
    if (state == nullptr || key == nullptr || value == nullptr) return false;
    if (state->setup) {
        pu_log_e(kTag, "placeholder must be set before pupnp_dvc_setup()");
        return false;
    }
    return pu_param_set(&state->placeholders, key, value);
}

const char *pupnp_dvc_get_dvcdsc_placeholder(pupnp *handle, const char *key) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state == nullptr ? nullptr : pu_param_get_value_by_name(&state->placeholders, key);
}

const pu_param *pupnp_dvc_get_dvcdsc_placeholders(pupnp *handle) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state == nullptr ? nullptr : &state->placeholders;
}

pu_bool pupnp_dvc_read_dvcdsc_element(pupnp *handle, const char *udn, const char *name,
                                      pu_uchar_array *out) {
    pupnp_impl *state = pupnp_get_impl(handle);
    if (state == nullptr || udn == nullptr || name == nullptr || out == nullptr) return false;
    return pupnp_dvcdscmgr_read_element(&state->dvcdscmgr, udn, name, out);
}

// The change is announced only after the write succeeded and only while the stack runs. The result
// reports the write alone: it is true even when no announcement was made.
pu_bool pupnp_dvc_write_dvcdsc_element(pupnp *handle, const char *udn, const char *name,
                                       const char *value) {
    pupnp_impl *state = pupnp_get_impl(handle);
    if (state == nullptr || udn == nullptr || name == nullptr || value == nullptr) return false;
    if (!pupnp_dvcdscmgr_write_element(&state->dvcdscmgr, udn, name, value)) return false;
    const pupnp_ssdp_part_ops *ssdp = pupnp_parts_get_ssdp();
    if (pupnp_is_running(handle) && ssdp != nullptr && ssdp->announce_change != nullptr) {
        ssdp->announce_change(state);
    }
    return true;
}
