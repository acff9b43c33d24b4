// The DIDL-Lite name registry. The known names are three constant tables of fixed-width
// entries (text and value type); the value type of a known name is found from its address in
// the table, so that lookups by pointer need no search. Each table is also kept as a sorted
// pointer array for lookups by text. Run-time names sit in lists behind a reader/writer lock;
// the namespace list is published as immutable snapshots (see the header).
#include "av/pav_didl_name.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "av/pav_urn.h"
#include "upnp/pupnp_boolean.h"
#include "util/pu_array.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"

namespace {

// One row of a constant table. text is the first member, so the address of the text is also the
// address of the row, which value_type() relies on. The compiler rejects a literal that does not
// fit with its terminator; the longest names now have 36 characters, for example
// "object.item.videoItem.videoBroadcast", and take 37 of the 40 bytes.
struct name_entry {
    char text[40];
    int32_t type;
};

// clang-format off
#define PAV_DIDL_ATTRIBUTE_NAMES(X) \
    X(pav_didl_attribute_name_child_count, "childCount", 1) \
    X(pav_didl_attribute_name_pemra_frame_rate, "pemra:frameRate", 1) \
    X(pav_didl_attribute_name_pemra_sort_order, "pemra:sortOrder", 1) \
    X(pav_didl_attribute_name_bitrate, "bitrate", 2) \
    X(pav_didl_attribute_name_bits_per_sample, "bitsPerSample", 2) \
    X(pav_didl_attribute_name_color_depth, "colorDepth", 2) \
    X(pav_didl_attribute_name_nr_audio_channels, "nrAudioChannels", 2) \
    X(pav_didl_attribute_name_quality_indicator, "qualityIndicator", 2) \
    X(pav_didl_attribute_name_sample_frequency, "sampleFrequency", 2) \
    X(pav_didl_attribute_name_update_count, "updateCount", 2) \
    X(pav_didl_attribute_name_pemra_info, "pemra:info", 2) \
    X(pav_didl_attribute_name_pemra_pas_rule_id, "pemra:pasRuleID", 2) \
    X(pav_didl_attribute_name_pemra_pas_minimum_bitrate, "pemra:pasMinimumBitrate", 2) \
    X(pav_didl_attribute_name_pemra_pas_maximum_bitrate, "pemra:pasMaximumBitrate", 2) \
    X(pav_didl_attribute_name_pemra_pas_default_audio_bitrate, "pemra:pasDefaultAudioBitrate", 2) \
    X(pav_didl_attribute_name_pemra_pas_default_video_bitrate, "pemra:pasDefaultVideoBitrate", 2) \
    X(pav_didl_attribute_name_pemra_audio_stream_type, "pemra:audioStreamType", 2) \
    X(pav_didl_attribute_name_jlabs_max_bw, "jlabs:maxBW", 2) \
    X(pav_didl_attribute_name_size, "size", 4) \
    X(pav_didl_attribute_name_pemra_timestamp, "pemra:timestamp", 4) \
    X(pav_didl_attribute_name_pemra_timestamp2, "pemra:timestamp2", 4) \
    X(pav_didl_attribute_name_dlna_cleartext_size, "dlna:cleartextSize", 4) \
    X(pav_didl_attribute_name_dlna_estimated_size, "dlna:estimatedSize", 4) \
    X(pav_didl_attribute_name_dlna_uploaded_size, "dlna:uploadedSize", 4) \
    X(pav_didl_attribute_name_available, "available", 5) \
    X(pav_didl_attribute_name_include_derived, "includeDerived", 5) \
    X(pav_didl_attribute_name_never_playable, "neverPlayable", 5) \
    X(pav_didl_attribute_name_restricted, "restricted", 5) \
    X(pav_didl_attribute_name_searchable, "searchable", 5) \
    X(pav_didl_attribute_name_sync, "sync", 5) \
    X(pav_didl_attribute_name_xml_flag, "xmlFlag", 5) \
    X(pav_didl_attribute_name_pemra_no_need_to_escape, "pemra:noNeedToEscape", 5) \
    X(pav_didl_attribute_name_pemra_persist_across_crawls, "pemra:persistAcrossCrawls", 5) \
    X(pav_didl_attribute_name_pemra_persistence, "pemra:persistence", 5) \
    X(pav_didl_attribute_name_pemra_pas, "pemra:pas", 5) \
    X(pav_didl_attribute_name_dlna_resume_upload, "dlna:resumeUpload", 5) \
    X(pav_didl_attribute_name_allowed_use, "allowedUse", 6) \
    X(pav_didl_attribute_name_currency, "currency", 6) \
    X(pav_didl_attribute_name_daylight_saving, "daylightSaving", 6) \
    X(pav_didl_attribute_name_distri_network_name, "distriNetworkName", 6) \
    X(pav_didl_attribute_name_distri_network_id, "distriNetworkID", 6) \
    X(pav_didl_attribute_name_duration, "duration", 6) \
    X(pav_didl_attribute_name_extended, "extended", 6) \
    X(pav_didl_attribute_name_id, "id", 6) \
    X(pav_didl_attribute_name_mime_type, "mimeType", 6) \
    X(pav_didl_attribute_name_name, "name", 6) \
    X(pav_didl_attribute_name_name_space, "nameSpace", 6) \
    X(pav_didl_attribute_name_parent_id, "parentID", 6) \
    X(pav_didl_attribute_name_protection, "protection", 6) \
    X(pav_didl_attribute_name_protocol_info, "protocolInfo", 6) \
    X(pav_didl_attribute_name_rcs_instance_type, "rcsInstanceType", 6) \
    X(pav_didl_attribute_name_record_quality, "recordQuality", 6) \
    X(pav_didl_attribute_name_ref_id, "refID", 6) \
    X(pav_didl_attribute_name_remaining_time, "remainingTime", 6) \
    X(pav_didl_attribute_name_resolution, "resolution", 6) \
    X(pav_didl_attribute_name_role, "role", 6) \
    X(pav_didl_attribute_name_service_id, "serviceID", 6) \
    X(pav_didl_attribute_name_service_name, "serviceName", 6) \
    X(pav_didl_attribute_name_service_type, "serviceType", 6) \
    X(pav_didl_attribute_name_tspec, "tspec", 6) \
    X(pav_didl_attribute_name_type, "type", 6) \
    X(pav_didl_attribute_name_usage, "usage", 6) \
    X(pav_didl_attribute_name_usage_info, "usageInfo", 6) \
    X(pav_didl_attribute_name_validity_start, "validityStart", 6) \
    X(pav_didl_attribute_name_validity_end, "validityEnd", 6) \
    X(pav_didl_attribute_name_arib_resolution, "arib:resolution", 6) \
    X(pav_didl_attribute_name_pemra_file, "pemra:file", 6) \
    X(pav_didl_attribute_name_pemra_transporter, "pemra:transporter", 6) \
    X(pav_didl_attribute_name_pemra_populator, "pemra:populator", 6) \
    X(pav_didl_attribute_name_pemra_playlist, "pemra:playlist", 6) \
    X(pav_didl_attribute_name_pemra_scan_method, "pemra:scanMethod", 6) \
    X(pav_didl_attribute_name_pemra_pas_available_resolutions, "pemra:pasAvailableResolutions", 6) \
    X(pav_didl_attribute_name_pemra_original_profile, "pemra:originalProfile", 6) \
    X(pav_didl_attribute_name_pemra_name, "pemra:name", 6) \
    X(pav_didl_attribute_name_dlna_dlna_managed, "dlna:dlnaManaged", 6) \
    X(pav_didl_attribute_name_dlna_profile_id, "dlna:profileID", 6) \
    X(pav_didl_attribute_name_dtcp_upload_info, "dtcp:uploadInfo", 6) \
    X(pav_didl_attribute_name_dlpa_scan_method, "dlpa:scanMethod", 6) \
    X(pav_didl_attribute_name_jlabs_audio, "jlabs:audio", 6) \
    X(pav_didl_attribute_name_content_info_uri, "contentInfoURI", 7) \
    X(pav_didl_attribute_name_import_uri, "importUri", 7) \
    X(pav_didl_attribute_name_rights_info_uri, "rightsInfoURI", 7) \
    X(pav_didl_attribute_name_dlna_ifo_file_uri, "dlna:ifoFileURI", 7) \
    X(pav_didl_attribute_name_dlna_import_ifo_file_uri, "dlna:importIfoFileURI", 7)

// Each row gives the getter name, the text and the value type, and is expanded into an enumerator,
// a table entry and a getter function. Rows may stand in any order, because the constructor of
// name_table sorts pointers to them, but a text must occur once per list: with a duplicate, the
// lookup by text could return another pointer than the getter. The last four rows have type 0, so
// their value type looks the same as that of an unknown pointer.
#define PAV_DIDL_ELEMENT_NAMES(X) \
    X(pav_didl_property_name_upnp_channel_nr, "upnp:channelNr", 1) \
    X(pav_didl_property_name_upnp_dvd_region_code, "upnp:DVDRegionCode", 1) \
    X(pav_didl_property_name_upnp_original_track_number, "upnp:originalTrackNumber", 1) \
    X(pav_didl_property_name_upnp_playback_count, "upnp:playbackCount", 1) \
    X(pav_didl_property_name_arib_audio_component_type, "arib:audioComponentType", 2) \
    X(pav_didl_property_name_arib_video_component_type, "arib:videoComponentType", 2) \
    X(pav_didl_property_name_pemra_play_count, "pemra:playCount", 2) \
    X(pav_didl_property_name_pemra_copy_count, "pemra:copyCount", 2) \
    X(pav_didl_property_name_pemra_info, "pemra:info", 2) \
    X(pav_didl_property_name_microsoft_user_rating, "microsoft:userRating", 2) \
    X(pav_didl_property_name_upnp_container_update_id, "upnp:containerUpdateID", 2) \
    X(pav_didl_property_name_upnp_episode_count, "upnp:episodeCount", 2) \
    X(pav_didl_property_name_upnp_episode_number, "upnp:episodeNumber", 2) \
    X(pav_didl_property_name_upnp_object_update_id, "upnp:objectUpdateID", 2) \
    X(pav_didl_property_name_upnp_total_deleted_child_count, "upnp:totalDeletedChildCount", 2) \
    X(pav_didl_property_name_upnp_storage_free, "upnp:storageFree", 3) \
    X(pav_didl_property_name_upnp_storage_max_partition, "upnp:storageMaxPartition", 3) \
    X(pav_didl_property_name_upnp_storage_total, "upnp:storageTotal", 3) \
    X(pav_didl_property_name_upnp_storage_used, "upnp:storageUsed", 3) \
    X(pav_didl_property_name_pemra_last_play_time, "pemra:lastPlayTime", 4) \
    X(pav_didl_property_name_pemra_object_create_time, "pemra:objectCreateTime", 4) \
    X(pav_didl_property_name_arib_ca_program_info, "arib:caProgramInfo", 5) \
    X(pav_didl_property_name_arib_caption_info, "arib:captionInfo", 5) \
    X(pav_didl_property_name_arib_data_program_info, "arib:dataProgramInfo", 5) \
    X(pav_didl_property_name_arib_multi_es_info, "arib:multiESInfo", 5) \
    X(pav_didl_property_name_arib_multi_view_info, "arib:multiViewInfo", 5) \
    X(pav_didl_property_name_upnp_pay_per_view, "upnp:payPerView", 5) \
    X(pav_didl_property_name_upnp_recordable, "upnp:recordable", 5) \
    X(pav_didl_property_name_upnp_signal_locked, "upnp:signalLocked", 5) \
    X(pav_didl_property_name_upnp_tuned, "upnp:tuned", 5) \
    X(pav_didl_property_name_arib_copy_control_info, "arib:copyControlInfo", 6) \
    X(pav_didl_property_name_arib_long_description, "arib:longDescription", 6) \
    X(pav_didl_property_name_arib_object_type, "arib:objectType", 6) \
    X(pav_didl_property_name_dc_contributor, "dc:contributor", 6) \
    X(pav_didl_property_name_dc_creator, "dc:creator", 6) \
    X(pav_didl_property_name_dc_date, "dc:date", 6) \
    X(pav_didl_property_name_dc_description, "dc:description", 6) \
    X(pav_didl_property_name_dc_language, "dc:language", 6) \
    X(pav_didl_property_name_dc_publisher, "dc:publisher", 6) \
    X(pav_didl_property_name_dc_rights, "dc:rights", 6) \
    X(pav_didl_property_name_dc_title, "dc:title", 6) \
    X(pav_didl_property_name_pemra_upper_transferable_tag, "pemra:upperTransferableTag", 6) \
    X(pav_didl_property_name_pemra_cfid, "pemra:CFID", 6) \
    X(pav_didl_property_name_pemra_ddd, "pemra:ddd", 6) \
    X(pav_didl_property_name_pemra_album_artist, "pemra:albumArtist", 6) \
    X(pav_didl_property_name_dlna_container_type, "dlna:containerType", 6) \
    X(pav_didl_property_name_dlna_take_out, "dlna:takeOut", 6) \
    X(pav_didl_property_name_microsoft_artist_album_artist, "microsoft:artistAlbumArtist", 6) \
    X(pav_didl_property_name_microsoft_artist_conductor, "microsoft:artistConductor", 6) \
    X(pav_didl_property_name_microsoft_artist_performer, "microsoft:artistPerformer", 6) \
    X(pav_didl_property_name_microsoft_author_composer, "microsoft:authorComposer", 6) \
    X(pav_didl_property_name_microsoft_author_original_lyricist, "microsoft:authorOriginalLyricist", 6) \
    X(pav_didl_property_name_microsoft_author_writer, "microsoft:authorWriter", 6) \
    X(pav_didl_property_name_microsoft_user_rating_in_stars, "microsoft:userRatingInStars", 6) \
    X(pav_didl_property_name_upnp_actor, "upnp:actor", 6) \
    X(pav_didl_property_name_upnp_album, "upnp:album", 6) \
    X(pav_didl_property_name_upnp_artist, "upnp:artist", 6) \
    X(pav_didl_property_name_upnp_author, "upnp:author", 6) \
    X(pav_didl_property_name_upnp_bookmark_id, "upnp:bookmarkID", 6) \
    X(pav_didl_property_name_upnp_bookmarked_object_id, "upnp:bookmarkedObjectID", 6) \
    X(pav_didl_property_name_upnp_call_sign, "upnp:callSign", 6) \
    X(pav_didl_property_name_upnp_channel_group_name, "upnp:channelGroupName", 6) \
    X(pav_didl_property_name_upnp_channel_name, "upnp:channelName", 6) \
    X(pav_didl_property_name_upnp_channel_id, "upnp:channelID", 6) \
    X(pav_didl_property_name_upnp_class, "upnp:class", 6) \
    X(pav_didl_property_name_upnp_create_class, "upnp:createClass", 6) \
    X(pav_didl_property_name_upnp_date_time_range, "upnp:dateTimeRange", 6) \
    X(pav_didl_property_name_upnp_device_udn, "upnp:deviceUDN", 6) \
    X(pav_didl_property_name_upnp_director, "upnp:director", 6) \
    X(pav_didl_property_name_upnp_epg_provider_name, "upnp:epgProviderName", 6) \
    X(pav_didl_property_name_upnp_episode_type, "upnp:episodeType", 6) \
    X(pav_didl_property_name_upnp_fm_class, "upnp:fmClass", 6) \
    X(pav_didl_property_name_upnp_fm_embedded_string, "upnp:fmEmbeddedString", 6) \
    X(pav_didl_property_name_upnp_fm_id, "upnp:fmId", 6) \
    X(pav_didl_property_name_upnp_fm_provider, "upnp:fmProvider", 6) \
    X(pav_didl_property_name_upnp_foreign_metadata, "upnp:foreignMetadata", 6) \
    X(pav_didl_property_name_upnp_genre, "upnp:genre", 6) \
    X(pav_didl_property_name_upnp_last_playback_position, "upnp:lastPlaybackPosition", 6) \
    X(pav_didl_property_name_upnp_last_playback_time, "upnp:lastPlaybackTime", 6) \
    X(pav_didl_property_name_upnp_long_description, "upnp:longDescription", 6) \
    X(pav_didl_property_name_upnp_network_affiliation, "upnp:networkAffiliation", 6) \
    X(pav_didl_property_name_upnp_playlist, "upnp:playlist", 6) \
    X(pav_didl_property_name_upnp_producer, "upnp:producer", 6) \
    X(pav_didl_property_name_upnp_program_code, "upnp:programCode", 6) \
    X(pav_didl_property_name_upnp_program_title, "upnp:programTitle", 6) \
    X(pav_didl_property_name_upnp_program_id, "upnp:programID", 6) \
    X(pav_didl_property_name_upnp_radio_band, "upnp:radioBand", 6) \
    X(pav_didl_property_name_upnp_radio_call_sign, "upnp:radioCallSign", 6) \
    X(pav_didl_property_name_upnp_radio_station_id, "upnp:radioStationID", 6) \
    X(pav_didl_property_name_upnp_rating, "upnp:rating", 6) \
    X(pav_didl_property_name_upnp_recorded_day_of_week, "upnp:recordedDayOfWeek", 6) \
    X(pav_didl_property_name_upnp_recorded_duration, "upnp:recordedDuration", 6) \
    X(pav_didl_property_name_upnp_recorded_start_date_time, "upnp:recordedStartDateTime", 6) \
    X(pav_didl_property_name_upnp_region, "upnp:region", 6) \
    X(pav_didl_property_name_upnp_scheduled_end_time, "upnp:scheduledEndTime", 6) \
    X(pav_didl_property_name_upnp_scheduled_start_time, "upnp:scheduledStartTime", 6) \
    X(pav_didl_property_name_upnp_search_class, "upnp:searchClass", 6) \
    X(pav_didl_property_name_upnp_series_id, "upnp:seriesID", 6) \
    X(pav_didl_property_name_upnp_series_title, "upnp:seriesTitle", 6) \
    X(pav_didl_property_name_upnp_service_provider, "upnp:serviceProvider", 6) \
    X(pav_didl_property_name_upnp_signal_strength, "upnp:signalStrength", 6) \
    X(pav_didl_property_name_upnp_srs_record_schedule_id, "upnp:srsRecordScheduleID", 6) \
    X(pav_didl_property_name_upnp_srs_record_task_id, "upnp:srsRecordTaskID", 6) \
    X(pav_didl_property_name_upnp_state_variable_collection, "upnp:stateVariableCollection", 6) \
    X(pav_didl_property_name_upnp_storage_medium, "upnp:storageMedium", 6) \
    X(pav_didl_property_name_upnp_toc, "upnp:toc", 6) \
    X(pav_didl_property_name_upnp_user_annotation, "upnp:userAnnotation", 6) \
    X(pav_didl_property_name_upnp_write_status, "upnp:writeStatus", 6) \
    X(pav_didl_element_name_res, "res", 7) \
    X(pav_didl_property_name_dc_relation, "dc:relation", 7) \
    X(pav_didl_property_name_upnp_album_art_uri, "upnp:albumArtURI", 7) \
    X(pav_didl_property_name_upnp_artist_discography_uri, "upnp:artistDiscographyURI", 7) \
    X(pav_didl_property_name_upnp_fm_uri, "upnp:fmURI", 7) \
    X(pav_didl_property_name_upnp_icon, "upnp:icon", 7) \
    X(pav_didl_property_name_upnp_lyrics_uri, "upnp:lyricsURI", 7) \
    X(pav_didl_property_name_upnp_price, "upnp:price", 8) \
    X(pav_didl_property_name_upnp_fm_body, "upnp:fmBody", 9) \
    X(pav_didl_property_name_upnp_fm_embedded_xml, "upnp:fmEmbeddedXML", 9) \
    X(pav_didl_element_name_container, "container", 0) \
    X(pav_didl_element_name_desc, "desc", 0) \
    X(pav_didl_element_name_didl_lite, "DIDL-Lite", 0) \
    X(pav_didl_element_name_item, "item", 0)

// Every row has value type 0, as classes have none. Parent classes are rows of their own, since
// the lookup compares whole texts and knows nothing of the dotted hierarchy.
#define PAV_DIDL_CLASS_NAMES(X) \
    X(pav_didl_class_name_object, "object", 0) \
    X(pav_didl_class_name_object_item, "object.item", 0) \
    X(pav_didl_class_name_object_container, "object.container", 0) \
    X(pav_didl_class_name_object_item_image_item, "object.item.imageItem", 0) \
    X(pav_didl_class_name_object_item_audio_item, "object.item.audioItem", 0) \
    X(pav_didl_class_name_object_item_video_item, "object.item.videoItem", 0) \
    X(pav_didl_class_name_object_item_playlist_item, "object.item.playlistItem", 0) \
    X(pav_didl_class_name_object_item_text_item, "object.item.textItem", 0) \
    X(pav_didl_class_name_object_container_person, "object.container.person", 0) \
    X(pav_didl_class_name_object_container_playlist_container, "object.container.playlistContainer", 0) \
    X(pav_didl_class_name_object_container_album, "object.container.album", 0) \
    X(pav_didl_class_name_object_container_genre, "object.container.genre", 0) \
    X(pav_didl_class_name_object_container_storage_system, "object.container.storageSystem", 0) \
    X(pav_didl_class_name_object_container_storage_volume, "object.container.storageVolume", 0) \
    X(pav_didl_class_name_object_container_storage_folder, "object.container.storageFolder", 0) \
    X(pav_didl_class_name_object_item_image_item_photo, "object.item.imageItem.photo", 0) \
    X(pav_didl_class_name_object_item_audio_item_music_track, "object.item.audioItem.musicTrack", 0) \
    X(pav_didl_class_name_object_item_audio_item_audio_broadcast, "object.item.audioItem.audioBroadcast", 0) \
    X(pav_didl_class_name_object_item_audio_item_audio_book, "object.item.audioItem.audioBook", 0) \
    X(pav_didl_class_name_object_item_video_item_movie, "object.item.videoItem.movie", 0) \
    X(pav_didl_class_name_object_item_video_item_video_broadcast, "object.item.videoItem.videoBroadcast", 0) \
    X(pav_didl_class_name_object_item_video_item_music_video_clip, "object.item.videoItem.musicVideoClip", 0) \
    X(pav_didl_class_name_object_container_person_music_artist, "object.container.person.musicArtist", 0) \
    X(pav_didl_class_name_object_container_person_movie_actor, "object.container.person.movieActor", 0) \
    X(pav_didl_class_name_object_container_album_music_album, "object.container.album.musicAlbum", 0) \
    X(pav_didl_class_name_object_container_album_photo_album, "object.container.album.photoAlbum", 0) \
    X(pav_didl_class_name_object_container_album_video_album, "object.container.album.videoAlbum", 0) \
    X(pav_didl_class_name_object_container_genre_music_genre, "object.container.genre.musicGenre", 0) \
    X(pav_didl_class_name_object_container_genre_movie_genre, "object.container.genre.movieGenre", 0) \
    X(pav_didl_class_name_object_item_video_item_protected_movie, "object.item.videoItem.protectedMovie", 0)
// clang-format on

#define PAV_DIDL_NAME_INDEX(getter, literal, vtype) getter##_index,
// Turns a row into the initializer of a name_entry; the getter name is dropped here and comes back
// through the enumerator of the same row.
#define PAV_DIDL_NAME_ENTRY(getter, literal, vtype) {literal, vtype},

// Enumerators count from 0 in row order, so the one after the last row equals the number of rows.
// Here child_count is 0, pemra_frame_rate 1, pemra_sort_order 2 and bitrate 3.
enum attribute_index { PAV_DIDL_ATTRIBUTE_NAMES(PAV_DIDL_NAME_INDEX) k_attribute_count };
// Kept apart from the attribute numbering: an index from here is valid only in k_element_names.
enum element_index { PAV_DIDL_ELEMENT_NAMES(PAV_DIDL_NAME_INDEX) k_element_count };
// The count at the end is also the template argument of the class table, so it follows by itself
// when a row is added.
enum class_index { PAV_DIDL_CLASS_NAMES(PAV_DIDL_NAME_INDEX) k_class_count };

// Expanded from the same list as attribute_index, so row and enumerator cannot drift apart. The
// data is constant and needs no construction at run time, so the getters work even before the
// registry is built.
const name_entry k_attribute_names[] = {PAV_DIDL_ATTRIBUTE_NAMES(PAV_DIDL_NAME_ENTRY)};
// One contiguous array, which is what lets value_type() turn an address back into a row number.
const name_entry k_element_names[] = {PAV_DIDL_ELEMENT_NAMES(PAV_DIDL_NAME_ENTRY)};
// The type column is 0 throughout; the entry layout is shared so that name_table can serve all
// three kinds.
const name_entry k_class_names[] = {PAV_DIDL_CLASS_NAMES(PAV_DIDL_NAME_ENTRY)};

// A named array rather than a literal at the point of use, which gives the token one fixed
// address.
const char k_filter_all[] = "*";
const char k_filter_allip[] = "ALLIP";

// One kind of names: a constant table with its sorted pointer array, and the run-time list.
template <size_t N>
class name_table {
public:
    // N is deduced against the array bound, so a count that does not match the table fails to
    // compile. sorted_ receives the addresses of the texts inside the table, not copies, and so a
    // lookup by text yields the same pointer as the getter.
    explicit name_table(const name_entry (&entries)[N]) : entries_(entries) {
        for (size_t i = 0; i < N; ++i) sorted_[i] = entries[i].text;
        // Byte order as given by strcmp, in which capitals come before small letters: "DIDL-Lite"
        // sorts ahead of "arib:captionInfo". lookup_static() must use the same order, or its
        // binary search would miss names.
        std::sort(sorted_.begin(), sorted_.end(),
                  [](const char *a, const char *b) { return strcmp(a, b) < 0; });
        // Both run-time arrays start empty and grow in step: position i of one belongs to position
        // i of the other.
        pu_ptr_array_init(&runtime_);
        pu_int_array_init(&runtime_types_);
    }
    // Takes no lock, so no other thread may still be using the table. Only the clones are freed;
    // the texts of the constant table are not owned.
    ~name_table() {
        for (uint32_t i = 0; i < pu_array_count(&runtime_); ++i)
            pu_alloc_free(pu_ptr_array_get_pos(&runtime_, i));
        // Released after the loop above, which still reads the clone pointers out of this array.
        pu_array_free(&runtime_);
        pu_array_free(&runtime_types_);
    }
    // A copy would hold the same clone pointers and free them a second time in its destructor.
    name_table(const name_table &) = delete;
    name_table &operator=(const name_table &) = delete;

    // Tries the constant table first, without a lock, and scans the run-time list under the shared
    // lock only when that fails. The result may be used after the lock is released, because a name
    // that readers could see is not freed before the destructor runs.
    const char *lookup(const char *text) const {
        if (text == nullptr) return nullptr;
        if (const char *known = lookup_static(text)) return known;
        std::shared_lock guard(lock_);
        // The index means something only while the lock is held, so the pointer is fetched before
        // the guard goes out of scope.
        uint32_t index = find_runtime(text);
        return index == PU_ARRAY_INDEX_NONE
                   ? nullptr
                   : static_cast<const char *>(pu_ptr_array_get_pos(&runtime_, index));
    }

    // Makes sure the text is known, and gives false only for a null text or a failed allocation or
    // append. For a name that is already there the type argument is ignored: adding "size" to the
    // attributes with type 6 gives true and leaves it at 4.
    bool add(const char *text, int32_t type) {
        if (text == nullptr) return false;
        // Needs no lock because the constant table does not change. It also keeps a known name
        // from getting a second pointer as a run-time clone.
        if (lookup_static(text) != nullptr) return true;
        // Held exclusively over both the search and the append. If two threads add the same new
        // text, the second waits and then finds the clone of the first; searching under a separate
        // lock would let both append.
        std::unique_lock guard(lock_);
        if (find_runtime(text) != PU_ARRAY_INDEX_NONE) return true;
        char *clone = nullptr;
        // The registry keeps its own copy, so the caller's buffer may be changed or freed
        // afterwards.
        if (!pu_str_clone(text, &clone)) return false;
        if (!pu_ptr_array_cato(&runtime_, clone)) {
            // The clone did not get into the list, so nothing else refers to it.
            pu_alloc_free(clone);
            return false;
        }
        // The second half of the pair. Until this succeeds the two arrays differ in length, which
        // no reader can see because the exclusive lock is still held.
        if (!pu_array_catn(&runtime_types_, &type, 1)) {
            // Takes the name back out so that both arrays have the same length again; otherwise
            // value_type() could find a name at a position that has no type. The pointer leaves
            // the array before the clone is freed, so the list does not keep a dangling entry.
            pu_array_remove_end(&runtime_);
            pu_alloc_free(clone);
            return false;
        }
        return true;
    }

    // Works on the address and never compares text, so the argument must be a pointer that this
    // very table handed out. An equal text in another buffer, or the pointer of the same name in
    // another table, gives UNKNOWN.
    int32_t value_type(const char *name) const {
        if (name == nullptr) return PAV_DIDL_VALUE_TYPE_UNKNOWN;
        // Compared as integers, because ordering pointers that may belong to different objects is
        // not defined by the language in a useful way.
        uintptr_t p = reinterpret_cast<uintptr_t>(name);
        uintptr_t base = reinterpret_cast<uintptr_t>(entries_);
        // Three conditions: not before the table, not behind it, and exactly at the start of a
        // row. With rows of 44 bytes, "bitrate" in the attribute table lies at base + 132; 132 %
        // 44 is 0 and 132 / 44 is row 3, whose type is 2. A pointer to the "trate" inside it, at
        // base + 134, leaves remainder 2 and is not accepted.
        if (p >= base && p < base + sizeof(entries_[0]) * N &&
            (p - base) % sizeof(entries_[0]) == 0)
            return entries_[(p - base) / sizeof(entries_[0])].type;
        // Only pointers outside the constant table get here, so the usual case takes no lock.
        // Run-time clones are separate allocations, hence a scan instead of arithmetic.
        std::shared_lock guard(lock_);
        for (uint32_t i = 0; i < pu_array_count(&runtime_); ++i) {
            if (pu_ptr_array_get_pos(&runtime_, i) == name)
                return pu_int_array_get(&runtime_types_, i);
        }
        // Also the answer for a known name whose type is 0, so this value does not tell whether
        // the name is registered.
        return PAV_DIDL_VALUE_TYPE_UNKNOWN;
    }

private:
    // Binary search in sorted_, which is not written after construction and therefore needs no
    // lock.
    const char *lookup_static(const char *text) const {
        // Finds the first name that is not less than the text, which need not be equal to it.
        // Among the attributes, "sizes" lands on "sync".
        auto it = std::lower_bound(sorted_.begin(), sorted_.end(), text,
                                   [](const char *a, const char *b) { return strcmp(a, b) < 0; });
        // The end test has to come first, since a text behind the last name, such as "zzz", gives
        // no element to compare. Returning *it hands out the table's pointer, not the caller's.
        return it != sorted_.end() && strcmp(*it, text) == 0 ? *it : nullptr;
    }
    // Caller holds the lock.
    uint32_t find_runtime(const char *text) const {
        // The list is in registration order, not sorted, so every search for an unknown text goes
        // through all of it.
        for (uint32_t i = 0; i < pu_array_count(&runtime_); ++i) {
            if (strcmp(static_cast<const char *>(pu_ptr_array_get_pos(&runtime_, i)), text) == 0)
                return i;
        }
        // A marker instead of an index; callers must test for it before reading the arrays.
        return PU_ARRAY_INDEX_NONE;
    }

    // Not owned; the base address for the arithmetic in value_type().
    const name_entry *entries_;
    // Filled in the constructor and only read after that; the pointers lead into entries_.
    std::array<const char *, N> sorted_;
    // Guards runtime_ and runtime_types_, nothing else. It is mutable because the const lookups
    // must take it as well.
    mutable std::shared_mutex lock_;
    pu_ptr_array runtime_;        // char * clones, in registration order
    pu_int_array runtime_types_;  // value type of each run-time name
};

// The namespace list, published as snapshots that are never changed once visible.
class namespace_list {
public:
    // current_ starts as null, so there is no list until the first successful add().
    namespace_list() { pu_ptr_array_init(&retired_); }
    // Frees the replaced lists and then the current one. A list enters retired_ only in the call
    // that replaces it, so none is freed twice. No reader may hold a list any more at this point.
    ~namespace_list() {
        for (uint32_t i = 0; i < pu_array_count(&retired_); ++i)
            release(static_cast<pu_param *>(pu_ptr_array_get_pos(&retired_, i)));
        pu_array_free(&retired_);
        release(current_.load());
    }
    // The lists are owned through raw pointers, so a copy would free them again.
    namespace_list(const namespace_list &) = delete;
    namespace_list &operator=(const namespace_list &) = delete;

    // The acquire load pairs with the release store in add(): whoever sees the new pointer also
    // sees the finished contents behind it. Readers take no lock and are not held up by a
    // registration.
    const pu_param *current() const { return current_.load(std::memory_order_acquire); }

    // Copies the current list, appends the pair to the copy and publishes the copy. On failure the
    // current list stays as it was.
    bool add(const char *prefix, const char *uri) {
        if (prefix == nullptr || uri == nullptr) return false;
        // Lets one writer in at a time. Without it two threads could copy the same old list, and
        // the pair published first would be missing from the list published second.
        std::lock_guard guard(writer_);
        // Relaxed is enough, because current_ is stored only under the mutex held here.
        const pu_param *old = current_.load(std::memory_order_relaxed);
        // Only a match of prefix and URI together ends the call early; a known prefix with a
        // different URI is appended as a further pair.
        if (old != nullptr && pu_param_contains(old, prefix, uri)) return true;
        pu_param *next = static_cast<pu_param *>(pu_alloc_zero(sizeof(pu_param)));
        if (next == nullptr) return false;
        // Done before any step that can fail, since the error path hands this list to release().
        pu_str_array_init(next);
        // Prefix and URI are appended as two consecutive strings, so a list of 10 pairs holds 20
        // strings and grows to 22. The chain stops at the first failure, and a half-added pair
        // disappears with the unpublished copy.
        bool ok = (old == nullptr || pu_str_array_copy(next, old)) &&
                  pu_str_array_cato(next, prefix) && pu_str_array_cato(next, uri);
        // The old list is recorded before the new one is published, as the last step that can
        // fail. In the opposite order a failure here would leave the old list without an owner
        // while readers may still be using it.
        if (ok && old != nullptr) ok = pu_ptr_array_cato(&retired_, old);
        if (!ok) {
            // The copy was never published, so no reader can hold it and it can be freed at once.
            release(next);
            return false;
        }
        // From here on readers get the new list, which must not be modified any more. The old one
        // is kept in retired_ until the destructor runs.
        current_.store(next, std::memory_order_release);
        return true;
    }

private:
    // Frees the strings first, then the struct that refers to them. Null is accepted because the
    // destructor passes current_ even when no list was ever published.
    static void release(pu_param *p) {
        if (p == nullptr) return;
        pu_str_array_free(p);
        pu_alloc_free(p);
    }

    // Serializes writers and guards retired_; readers do not use it.
    std::mutex writer_;
    // Either null or a complete list, never one still being built.
    std::atomic<pu_param *> current_{nullptr};
    pu_ptr_array retired_;  // earlier snapshots, kept for readers that still hold them
};

// Ties together the three name tables and the namespace list. Each part has its own lock, so
// registering an element name does not block attribute lookups.
struct pav_didl_registry {
    pav_didl_registry()
        : attributes(k_attribute_names), elements(k_element_names), classes(k_class_names) {
        // The order is part of the behaviour: pairs keep it in the published list, and the search
        // by prefix takes the first match. The default namespace therefore stays at the top, and
        // pairs registered later cannot override these.
        const struct {
            const char *prefix;
            const char *uri;
        } initial[] = {
            {"", pav_urn_upnp_metadata1_didl_lite()},
            {"upnp", pav_urn_upnp_metadata1_upnp()},
            {"dc", pav_urn_dc_elements1_1()},
            {"dlna", pav_urn_dlna_metadata1()},
            {"arib", pav_urn_arib_elements1()},
            {"dtcp", pav_urn_dtcp_metadata1()},
            {"pemra", pav_urn_harlok_metadata1_pemra_didl_lite()},
            {"microsoft", pav_urn_microsoft_wmpnss1()},
            {"dlpa", pav_urn_dlpa_metadata1()},
            {"jlabs", pav_urn_jlabs_metadata1()},
        };
        // Goes through the normal add(), so each pair that is added publishes a list of its own.
        // When all ten succeed, the last list holds 10 pairs and nine shorter ones, of 1 to 9
        // pairs, remain retired.
        for (const auto &ns : initial) namespaces.add(ns.prefix, ns.uri);
    }

    // The enum count must equal the bound of the table passed in the constructor above; a mismatch
    // does not compile.
    name_table<k_attribute_count> attributes;
    name_table<k_element_count> elements;
    name_table<k_class_count> classes;
    namespace_list namespaces;
};

// Built on first use (thread-safe), freed at process exit.
pav_didl_registry &the_registry() {
    // Run-time names and namespace lists end with this object at exit, while names from the
    // constant tables do not depend on it.
    static pav_didl_registry r;
    return r;
}

}  // namespace

// The result can be compared with == against the getters: looking up "size" gives the pointer that
// pav_didl_attribute_name_size() returns.
const char *pav_didl_get_attribute_name(const char *text) {
    return the_registry().attributes.lookup(text);
}
// Searches element names only, so a text that is known just as an attribute, such as "childCount",
// gives null unless it was registered here too.
const char *pav_didl_get_element_name(const char *text) {
    return the_registry().elements.lookup(text);
}
// Only exact names match. An unknown subclass such as "object.item.custom" gives null rather than
// its parent "object.item", so a caller that wants the parent must shorten the text itself.
const char *pav_didl_get_class_name(const char *text) {
    return the_registry().classes.lookup(text);
}

// The value type is stored as given, without a range check, and the first registration of a new
// text decides it.
pu_bool pav_didl_register_attribute_name(const char *text, int32_t value_type) {
    return the_registry().attributes.add(text, value_type);
}
pu_bool pav_didl_register_element_name(const char *text, int32_t value_type) {
    return the_registry().elements.add(text, value_type);
}
// Classes carry no value type, so the unknown type merely fills the parallel array.
pu_bool pav_didl_register_class_name(const char *text) {
    return the_registry().classes.add(text, PAV_DIDL_VALUE_TYPE_UNKNOWN);
}

// A caller that already holds a list must fetch it again to see the new pair.
pu_bool pav_didl_register_namespace(const char *prefix, const char *uri) {
    return the_registry().namespaces.add(prefix, uri);
}

// Scans forward and stops at the first match, so the earliest registered URI of a prefix wins. An
// unknown prefix gives null, and the match is case-sensitive.
const char *pav_didl_get_namespace_uri(const char *prefix) {
    if (prefix == nullptr) return nullptr;
    // Fetched once for the whole search, so that length and entries come from the same list even
    // if another thread publishes a new one meanwhile. The URI returned points into this list and
    // stays valid because replaced lists are kept.
    const pu_param *list = the_registry().namespaces.current();
    uint32_t n = pu_param_length(list);
    for (uint32_t i = 0; i < n; ++i) {
        if (strcmp(pu_param_get_name(list, static_cast<int32_t>(i)), prefix) == 0)
            return pu_param_get_value(list, static_cast<int32_t>(i));
    }
    return nullptr;
}

const pu_param *pav_didl_get_namespace_param(void) {
    return the_registry().namespaces.current();
}

// Expects a pointer from the attribute getters or lookups. Raw text from a parser must first go
// through pav_didl_get_attribute_name(), or the answer is UNKNOWN.
int32_t pav_didl_get_attribute_value_type(const char *name) {
    return the_registry().attributes.value_type(name);
}
// An attribute pointer is not recognized here, even if an element of the same text exists.
int32_t pav_didl_get_element_value_type(const char *name) {
    return the_registry().elements.value_type(name);
}

// Adds no rules of its own; which spellings are accepted is decided in pupnp_boolean_scan().
pu_bool pav_didl_boolean_scan(const char *text, pu_bool *value) {
    return pupnp_boolean_scan(text, value);
}

// Gives the same pointer on each call, so the token can be compared by address like the interned
// names.
const char *pav_didl_filter_all(void) {
    return k_filter_all;
}
const char *pav_didl_filter_allip(void) {
    return k_filter_allip;
}

// Builds the enumerator name from the getter name and indexes the table with it. No search, lock
// or registry access is involved, and the address returned is the start of a row, as value_type()
// requires.
#define PAV_DIDL_ATTRIBUTE_GETTER(getter, literal, vtype) \
    const char *getter(void) {                            \
        return k_attribute_names[getter##_index].text;    \
    }
// Must read k_element_names, since the indices come from element_index; in another table the same
// number would be a different name.
#define PAV_DIDL_ELEMENT_GETTER(getter, literal, vtype) \
    const char *getter(void) {                          \
        return k_element_names[getter##_index].text;    \
    }
#define PAV_DIDL_CLASS_GETTER(getter, literal, vtype) \
    const char *getter(void) {                        \
        return k_class_names[getter##_index].text;    \
    }

// Expanded outside the unnamed namespace so that other modules can link to the getters. The header
// declares them by hand, so a new row in a list also needs its declaration there.
PAV_DIDL_ATTRIBUTE_NAMES(PAV_DIDL_ATTRIBUTE_GETTER)
PAV_DIDL_ELEMENT_NAMES(PAV_DIDL_ELEMENT_GETTER)
PAV_DIDL_CLASS_NAMES(PAV_DIDL_CLASS_GETTER)
