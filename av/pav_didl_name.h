// Interned DIDL-Lite names: the process-wide registry of attribute names, element (property)
// names and upnp:class values, each held once so that every module compares names by pointer,
// and the registry of namespace prefixes and URIs that the parser, the writer and the DOM
// helpers resolve against.
//
// Decisions a reader would not guess:
// - The known names live in constant tables inside this module; a getter returns the table's
//   pointer, and a lookup by text returns that same pointer. Names registered at run time are
//   clones owned by the registry until process exit; nothing is ever removed.
// - Attribute names and element names are separate registries: "pemra:info" exists in both,
//   as two different pointers.
// - Lookups may run on every thread while modules register names. The constant tables need no
//   lock; the run-time lists are guarded by a reader/writer lock. The namespace list is
//   replaced, never changed in place: a registration publishes a new list and keeps the old
//   one alive, so a list handed out by pav_didl_get_namespace_param stays valid and unchanged.
#pragma once

#include "util/pu_param.h"
#include "util/pu_types.h"

// Value types of names (how the content database stores and sorts the values).
#define PAV_DIDL_VALUE_TYPE_UNKNOWN 0
#define PAV_DIDL_VALUE_TYPE_INTEGER 1
#define PAV_DIDL_VALUE_TYPE_UNSIGNED_INTEGER 2
#define PAV_DIDL_VALUE_TYPE_LONG 3
#define PAV_DIDL_VALUE_TYPE_UNSIGNED_LONG 4
#define PAV_DIDL_VALUE_TYPE_BOOLEAN 5
#define PAV_DIDL_VALUE_TYPE_STRING 6
#define PAV_DIDL_VALUE_TYPE_URI 7
#define PAV_DIDL_VALUE_TYPE_PRICE 8  // upnp:price only
#define PAV_DIDL_VALUE_TYPE_XML 9    // values that are XML (upnp:fmBody, upnp:fmEmbeddedXML)

// Lookups by text: the interned name, or NULL when the name is not known (never creates one).
const char *pav_didl_get_attribute_name(const char *text);
const char *pav_didl_get_element_name(const char *text);
const char *pav_didl_get_class_name(const char *text);

// Run-time registration. A name already known keeps its value type and gives true.
pu_bool pav_didl_register_attribute_name(const char *text, int32_t value_type);
pu_bool pav_didl_register_element_name(const char *text, int32_t value_type);
pu_bool pav_didl_register_class_name(const char *text);

// Namespaces. An identical pair registered again is a success without change; a prefix may be
// registered with several URIs, and the first one wins in pav_didl_get_namespace_uri.
pu_bool pav_didl_register_namespace(const char *prefix, const char *uri);
const char *pav_didl_get_namespace_uri(const char *prefix);
// The prefix/URI pairs in registration order, the default namespace (empty prefix) first.
// Read-only; the list stays valid until process exit but does not show later registrations.
const pu_param *pav_didl_get_namespace_param(void);

// Value type of an interned name; PAV_DIDL_VALUE_TYPE_UNKNOWN for any other pointer.
int32_t pav_didl_get_attribute_value_type(const char *name);
int32_t pav_didl_get_element_value_type(const char *name);

// An attribute's boolean text ("1", "true", "yes", "0", "false", "no").
pu_bool pav_didl_boolean_scan(const char *text, pu_bool *value);

// Filter tokens of Browse and Search: "*" (all properties) and "ALLIP". Not in the tables.
const char *pav_didl_filter_all(void);
const char *pav_didl_filter_allip(void);

// Attribute names.
const char *pav_didl_attribute_name_child_count(void);                // "childCount"
const char *pav_didl_attribute_name_pemra_frame_rate(void);           // "pemra:frameRate"
const char *pav_didl_attribute_name_pemra_sort_order(void);           // "pemra:sortOrder"
const char *pav_didl_attribute_name_bitrate(void);                    // "bitrate"
const char *pav_didl_attribute_name_bits_per_sample(void);            // "bitsPerSample"
const char *pav_didl_attribute_name_color_depth(void);                // "colorDepth"
const char *pav_didl_attribute_name_nr_audio_channels(void);          // "nrAudioChannels"
const char *pav_didl_attribute_name_quality_indicator(void);          // "qualityIndicator"
const char *pav_didl_attribute_name_sample_frequency(void);           // "sampleFrequency"
const char *pav_didl_attribute_name_update_count(void);               // "updateCount"
const char *pav_didl_attribute_name_pemra_info(void);                 // "pemra:info"
const char *pav_didl_attribute_name_pemra_pas_rule_id(void);          // "pemra:pasRuleID"
const char *pav_didl_attribute_name_pemra_pas_minimum_bitrate(void);  // "pemra:pasMinimumBitrate"
const char *pav_didl_attribute_name_pemra_pas_maximum_bitrate(void);  // "pemra:pasMaximumBitrate"
const char *pav_didl_attribute_name_pemra_pas_default_audio_bitrate(
    void);  // "pemra:pasDefaultAudioBitrate"
const char *pav_didl_attribute_name_pemra_pas_default_video_bitrate(
    void);  // "pemra:pasDefaultVideoBitrate"
const char *pav_didl_attribute_name_pemra_audio_stream_type(void);  // "pemra:audioStreamType"
const char *pav_didl_attribute_name_jlabs_max_bw(void);             // "jlabs:maxBW"
const char *pav_didl_attribute_name_size(void);                     // "size"
const char *pav_didl_attribute_name_pemra_timestamp(void);          // "pemra:timestamp"
const char *pav_didl_attribute_name_pemra_timestamp2(void);         // "pemra:timestamp2"
const char *pav_didl_attribute_name_dlna_cleartext_size(void);      // "dlna:cleartextSize"
const char *pav_didl_attribute_name_dlna_estimated_size(void);      // "dlna:estimatedSize"
const char *pav_didl_attribute_name_dlna_uploaded_size(void);       // "dlna:uploadedSize"
const char *pav_didl_attribute_name_available(void);                // "available"
const char *pav_didl_attribute_name_include_derived(void);          // "includeDerived"
const char *pav_didl_attribute_name_never_playable(void);           // "neverPlayable"
const char *pav_didl_attribute_name_restricted(void);               // "restricted"
const char *pav_didl_attribute_name_searchable(void);               // "searchable"
const char *pav_didl_attribute_name_sync(void);                     // "sync"
const char *pav_didl_attribute_name_xml_flag(void);                 // "xmlFlag"
const char *pav_didl_attribute_name_pemra_no_need_to_escape(void);  // "pemra:noNeedToEscape"
const char *pav_didl_attribute_name_pemra_persist_across_crawls(
    void);                                                      // "pemra:persistAcrossCrawls"
const char *pav_didl_attribute_name_pemra_persistence(void);    // "pemra:persistence"
const char *pav_didl_attribute_name_pemra_pas(void);            // "pemra:pas"
const char *pav_didl_attribute_name_dlna_resume_upload(void);   // "dlna:resumeUpload"
const char *pav_didl_attribute_name_allowed_use(void);          // "allowedUse"
const char *pav_didl_attribute_name_currency(void);             // "currency"
const char *pav_didl_attribute_name_daylight_saving(void);      // "daylightSaving"
const char *pav_didl_attribute_name_distri_network_name(void);  // "distriNetworkName"
const char *pav_didl_attribute_name_distri_network_id(void);    // "distriNetworkID"
const char *pav_didl_attribute_name_duration(void);             // "duration"
const char *pav_didl_attribute_name_extended(void);             // "extended"
const char *pav_didl_attribute_name_id(void);                   // "id"
const char *pav_didl_attribute_name_mime_type(void);            // "mimeType"
const char *pav_didl_attribute_name_name(void);                 // "name"
const char *pav_didl_attribute_name_name_space(void);           // "nameSpace"
const char *pav_didl_attribute_name_parent_id(void);            // "parentID"
const char *pav_didl_attribute_name_protection(void);           // "protection"
const char *pav_didl_attribute_name_protocol_info(void);        // "protocolInfo"
const char *pav_didl_attribute_name_rcs_instance_type(void);    // "rcsInstanceType"
const char *pav_didl_attribute_name_record_quality(void);       // "recordQuality"
const char *pav_didl_attribute_name_ref_id(void);               // "refID"
const char *pav_didl_attribute_name_remaining_time(void);       // "remainingTime"
const char *pav_didl_attribute_name_resolution(void);           // "resolution"
const char *pav_didl_attribute_name_role(void);                 // "role"
const char *pav_didl_attribute_name_service_id(void);           // "serviceID"
const char *pav_didl_attribute_name_service_name(void);         // "serviceName"
const char *pav_didl_attribute_name_service_type(void);         // "serviceType"
const char *pav_didl_attribute_name_tspec(void);                // "tspec"
const char *pav_didl_attribute_name_type(void);                 // "type"
const char *pav_didl_attribute_name_usage(void);                // "usage"
const char *pav_didl_attribute_name_usage_info(void);           // "usageInfo"
const char *pav_didl_attribute_name_validity_start(void);       // "validityStart"
const char *pav_didl_attribute_name_validity_end(void);         // "validityEnd"
const char *pav_didl_attribute_name_arib_resolution(void);      // "arib:resolution"
const char *pav_didl_attribute_name_pemra_file(void);           // "pemra:file"
const char *pav_didl_attribute_name_pemra_transporter(void);    // "pemra:transporter"
const char *pav_didl_attribute_name_pemra_populator(void);      // "pemra:populator"
const char *pav_didl_attribute_name_pemra_playlist(void);       // "pemra:playlist"
const char *pav_didl_attribute_name_pemra_scan_method(void);    // "pemra:scanMethod"
const char *pav_didl_attribute_name_pemra_pas_available_resolutions(
    void);  // "pemra:pasAvailableResolutions"
const char *pav_didl_attribute_name_pemra_original_profile(void);    // "pemra:originalProfile"
const char *pav_didl_attribute_name_pemra_name(void);                // "pemra:name"
const char *pav_didl_attribute_name_dlna_dlna_managed(void);         // "dlna:dlnaManaged"
const char *pav_didl_attribute_name_dlna_profile_id(void);           // "dlna:profileID"
const char *pav_didl_attribute_name_dtcp_upload_info(void);          // "dtcp:uploadInfo"
const char *pav_didl_attribute_name_dlpa_scan_method(void);          // "dlpa:scanMethod"
const char *pav_didl_attribute_name_jlabs_audio(void);               // "jlabs:audio"
const char *pav_didl_attribute_name_content_info_uri(void);          // "contentInfoURI"
const char *pav_didl_attribute_name_import_uri(void);                // "importUri"
const char *pav_didl_attribute_name_rights_info_uri(void);           // "rightsInfoURI"
const char *pav_didl_attribute_name_dlna_ifo_file_uri(void);         // "dlna:ifoFileURI"
const char *pav_didl_attribute_name_dlna_import_ifo_file_uri(void);  // "dlna:importIfoFileURI"

// Element and property names.
const char *pav_didl_property_name_upnp_channel_nr(void);             // "upnp:channelNr"
const char *pav_didl_property_name_upnp_dvd_region_code(void);        // "upnp:DVDRegionCode"
const char *pav_didl_property_name_upnp_original_track_number(void);  // "upnp:originalTrackNumber"
const char *pav_didl_property_name_upnp_playback_count(void);         // "upnp:playbackCount"
const char *pav_didl_property_name_arib_audio_component_type(void);   // "arib:audioComponentType"
const char *pav_didl_property_name_arib_video_component_type(void);   // "arib:videoComponentType"
const char *pav_didl_property_name_pemra_play_count(void);            // "pemra:playCount"
const char *pav_didl_property_name_pemra_copy_count(void);            // "pemra:copyCount"
const char *pav_didl_property_name_pemra_info(void);                  // "pemra:info"
const char *pav_didl_property_name_microsoft_user_rating(void);       // "microsoft:userRating"
const char *pav_didl_property_name_upnp_container_update_id(void);    // "upnp:containerUpdateID"
const char *pav_didl_property_name_upnp_episode_count(void);          // "upnp:episodeCount"
const char *pav_didl_property_name_upnp_episode_number(void);         // "upnp:episodeNumber"
const char *pav_didl_property_name_upnp_object_update_id(void);       // "upnp:objectUpdateID"
const char *pav_didl_property_name_upnp_total_deleted_child_count(
    void);                                                   // "upnp:totalDeletedChildCount"
const char *pav_didl_property_name_upnp_storage_free(void);  // "upnp:storageFree"
const char *pav_didl_property_name_upnp_storage_max_partition(void);  // "upnp:storageMaxPartition"
const char *pav_didl_property_name_upnp_storage_total(void);          // "upnp:storageTotal"
const char *pav_didl_property_name_upnp_storage_used(void);           // "upnp:storageUsed"
const char *pav_didl_property_name_pemra_last_play_time(void);        // "pemra:lastPlayTime"
const char *pav_didl_property_name_pemra_object_create_time(void);    // "pemra:objectCreateTime"
const char *pav_didl_property_name_arib_ca_program_info(void);        // "arib:caProgramInfo"
const char *pav_didl_property_name_arib_caption_info(void);           // "arib:captionInfo"
const char *pav_didl_property_name_arib_data_program_info(void);      // "arib:dataProgramInfo"
const char *pav_didl_property_name_arib_multi_es_info(void);          // "arib:multiESInfo"
const char *pav_didl_property_name_arib_multi_view_info(void);        // "arib:multiViewInfo"
const char *pav_didl_property_name_upnp_pay_per_view(void);           // "upnp:payPerView"
const char *pav_didl_property_name_upnp_recordable(void);             // "upnp:recordable"
const char *pav_didl_property_name_upnp_signal_locked(void);          // "upnp:signalLocked"
const char *pav_didl_property_name_upnp_tuned(void);                  // "upnp:tuned"
const char *pav_didl_property_name_arib_copy_control_info(void);      // "arib:copyControlInfo"
const char *pav_didl_property_name_arib_long_description(void);       // "arib:longDescription"
const char *pav_didl_property_name_arib_object_type(void);            // "arib:objectType"
const char *pav_didl_property_name_dc_contributor(void);              // "dc:contributor"
const char *pav_didl_property_name_dc_creator(void);                  // "dc:creator"
const char *pav_didl_property_name_dc_date(void);                     // "dc:date"
const char *pav_didl_property_name_dc_description(void);              // "dc:description"
const char *pav_didl_property_name_dc_language(void);                 // "dc:language"
const char *pav_didl_property_name_dc_publisher(void);                // "dc:publisher"
const char *pav_didl_property_name_dc_rights(void);                   // "dc:rights"
const char *pav_didl_property_name_dc_title(void);                    // "dc:title"
const char *pav_didl_property_name_pemra_upper_transferable_tag(
    void);                                                     // "pemra:upperTransferableTag"
const char *pav_didl_property_name_pemra_cfid(void);           // "pemra:CFID"
const char *pav_didl_property_name_pemra_ddd(void);            // "pemra:ddd"
const char *pav_didl_property_name_pemra_album_artist(void);   // "pemra:albumArtist"
const char *pav_didl_property_name_dlna_container_type(void);  // "dlna:containerType"
const char *pav_didl_property_name_dlna_take_out(void);        // "dlna:takeOut"
const char *pav_didl_property_name_microsoft_artist_album_artist(
    void);  // "microsoft:artistAlbumArtist"
const char *pav_didl_property_name_microsoft_artist_conductor(void);  // "microsoft:artistConductor"
const char *pav_didl_property_name_microsoft_artist_performer(void);  // "microsoft:artistPerformer"
const char *pav_didl_property_name_microsoft_author_composer(void);   // "microsoft:authorComposer"
const char *pav_didl_property_name_microsoft_author_original_lyricist(
    void);  // "microsoft:authorOriginalLyricist"
const char *pav_didl_property_name_microsoft_author_writer(void);  // "microsoft:authorWriter"
const char *pav_didl_property_name_microsoft_user_rating_in_stars(
    void);                                                  // "microsoft:userRatingInStars"
const char *pav_didl_property_name_upnp_actor(void);        // "upnp:actor"
const char *pav_didl_property_name_upnp_album(void);        // "upnp:album"
const char *pav_didl_property_name_upnp_artist(void);       // "upnp:artist"
const char *pav_didl_property_name_upnp_author(void);       // "upnp:author"
const char *pav_didl_property_name_upnp_bookmark_id(void);  // "upnp:bookmarkID"
const char *pav_didl_property_name_upnp_bookmarked_object_id(void);  // "upnp:bookmarkedObjectID"
const char *pav_didl_property_name_upnp_call_sign(void);             // "upnp:callSign"
const char *pav_didl_property_name_upnp_channel_group_name(void);    // "upnp:channelGroupName"
const char *pav_didl_property_name_upnp_channel_name(void);          // "upnp:channelName"
const char *pav_didl_property_name_upnp_channel_id(void);            // "upnp:channelID"
const char *pav_didl_property_name_upnp_class(void);                 // "upnp:class"
const char *pav_didl_property_name_upnp_create_class(void);          // "upnp:createClass"
const char *pav_didl_property_name_upnp_date_time_range(void);       // "upnp:dateTimeRange"
const char *pav_didl_property_name_upnp_device_udn(void);            // "upnp:deviceUDN"
const char *pav_didl_property_name_upnp_director(void);              // "upnp:director"
const char *pav_didl_property_name_upnp_epg_provider_name(void);     // "upnp:epgProviderName"
const char *pav_didl_property_name_upnp_episode_type(void);          // "upnp:episodeType"
const char *pav_didl_property_name_upnp_fm_class(void);              // "upnp:fmClass"
const char *pav_didl_property_name_upnp_fm_embedded_string(void);    // "upnp:fmEmbeddedString"
const char *pav_didl_property_name_upnp_fm_id(void);                 // "upnp:fmId"
const char *pav_didl_property_name_upnp_fm_provider(void);           // "upnp:fmProvider"
const char *pav_didl_property_name_upnp_foreign_metadata(void);      // "upnp:foreignMetadata"
const char *pav_didl_property_name_upnp_genre(void);                 // "upnp:genre"
const char *pav_didl_property_name_upnp_last_playback_position(
    void);                                                           // "upnp:lastPlaybackPosition"
const char *pav_didl_property_name_upnp_last_playback_time(void);    // "upnp:lastPlaybackTime"
const char *pav_didl_property_name_upnp_long_description(void);      // "upnp:longDescription"
const char *pav_didl_property_name_upnp_network_affiliation(void);   // "upnp:networkAffiliation"
const char *pav_didl_property_name_upnp_playlist(void);              // "upnp:playlist"
const char *pav_didl_property_name_upnp_producer(void);              // "upnp:producer"
const char *pav_didl_property_name_upnp_program_code(void);          // "upnp:programCode"
const char *pav_didl_property_name_upnp_program_title(void);         // "upnp:programTitle"
const char *pav_didl_property_name_upnp_program_id(void);            // "upnp:programID"
const char *pav_didl_property_name_upnp_radio_band(void);            // "upnp:radioBand"
const char *pav_didl_property_name_upnp_radio_call_sign(void);       // "upnp:radioCallSign"
const char *pav_didl_property_name_upnp_radio_station_id(void);      // "upnp:radioStationID"
const char *pav_didl_property_name_upnp_rating(void);                // "upnp:rating"
const char *pav_didl_property_name_upnp_recorded_day_of_week(void);  // "upnp:recordedDayOfWeek"
const char *pav_didl_property_name_upnp_recorded_duration(void);     // "upnp:recordedDuration"
const char *pav_didl_property_name_upnp_recorded_start_date_time(
    void);                                                           // "upnp:recordedStartDateTime"
const char *pav_didl_property_name_upnp_region(void);                // "upnp:region"
const char *pav_didl_property_name_upnp_scheduled_end_time(void);    // "upnp:scheduledEndTime"
const char *pav_didl_property_name_upnp_scheduled_start_time(void);  // "upnp:scheduledStartTime"
const char *pav_didl_property_name_upnp_search_class(void);          // "upnp:searchClass"
const char *pav_didl_property_name_upnp_series_id(void);             // "upnp:seriesID"
const char *pav_didl_property_name_upnp_series_title(void);          // "upnp:seriesTitle"
const char *pav_didl_property_name_upnp_service_provider(void);      // "upnp:serviceProvider"
const char *pav_didl_property_name_upnp_signal_strength(void);       // "upnp:signalStrength"
const char *pav_didl_property_name_upnp_srs_record_schedule_id(void);  // "upnp:srsRecordScheduleID"
const char *pav_didl_property_name_upnp_srs_record_task_id(void);      // "upnp:srsRecordTaskID"
const char *pav_didl_property_name_upnp_state_variable_collection(
    void);                                                      // "upnp:stateVariableCollection"
const char *pav_didl_property_name_upnp_storage_medium(void);   // "upnp:storageMedium"
const char *pav_didl_property_name_upnp_toc(void);              // "upnp:toc"
const char *pav_didl_property_name_upnp_user_annotation(void);  // "upnp:userAnnotation"
const char *pav_didl_property_name_upnp_write_status(void);     // "upnp:writeStatus"
const char *pav_didl_element_name_res(void);                    // "res"
const char *pav_didl_property_name_dc_relation(void);           // "dc:relation"
const char *pav_didl_property_name_upnp_album_art_uri(void);    // "upnp:albumArtURI"
const char *pav_didl_property_name_upnp_artist_discography_uri(
    void);                                                      // "upnp:artistDiscographyURI"
const char *pav_didl_property_name_upnp_fm_uri(void);           // "upnp:fmURI"
const char *pav_didl_property_name_upnp_icon(void);             // "upnp:icon"
const char *pav_didl_property_name_upnp_lyrics_uri(void);       // "upnp:lyricsURI"
const char *pav_didl_property_name_upnp_price(void);            // "upnp:price"
const char *pav_didl_property_name_upnp_fm_body(void);          // "upnp:fmBody"
const char *pav_didl_property_name_upnp_fm_embedded_xml(void);  // "upnp:fmEmbeddedXML"
const char *pav_didl_element_name_container(void);              // "container"
const char *pav_didl_element_name_desc(void);                   // "desc"
const char *pav_didl_element_name_didl_lite(void);              // "DIDL-Lite"
const char *pav_didl_element_name_item(void);                   // "item"

// Class names (no value type).
const char *pav_didl_class_name_object(void);                     // "object"
const char *pav_didl_class_name_object_item(void);                // "object.item"
const char *pav_didl_class_name_object_container(void);           // "object.container"
const char *pav_didl_class_name_object_item_image_item(void);     // "object.item.imageItem"
const char *pav_didl_class_name_object_item_audio_item(void);     // "object.item.audioItem"
const char *pav_didl_class_name_object_item_video_item(void);     // "object.item.videoItem"
const char *pav_didl_class_name_object_item_playlist_item(void);  // "object.item.playlistItem"
const char *pav_didl_class_name_object_item_text_item(void);      // "object.item.textItem"
const char *pav_didl_class_name_object_container_person(void);    // "object.container.person"
const char *pav_didl_class_name_object_container_playlist_container(
    void);  // "object.container.playlistContainer"
const char *pav_didl_class_name_object_container_album(void);  // "object.container.album"
const char *pav_didl_class_name_object_container_genre(void);  // "object.container.genre"
const char *pav_didl_class_name_object_container_storage_system(
    void);  // "object.container.storageSystem"
const char *pav_didl_class_name_object_container_storage_volume(
    void);  // "object.container.storageVolume"
const char *pav_didl_class_name_object_container_storage_folder(
    void);  // "object.container.storageFolder"
const char *pav_didl_class_name_object_item_image_item_photo(
    void);  // "object.item.imageItem.photo"
const char *pav_didl_class_name_object_item_audio_item_music_track(
    void);  // "object.item.audioItem.musicTrack"
const char *pav_didl_class_name_object_item_audio_item_audio_broadcast(
    void);  // "object.item.audioItem.audioBroadcast"
const char *pav_didl_class_name_object_item_audio_item_audio_book(
    void);  // "object.item.audioItem.audioBook"
const char *pav_didl_class_name_object_item_video_item_movie(
    void);  // "object.item.videoItem.movie"
const char *pav_didl_class_name_object_item_video_item_video_broadcast(
    void);  // "object.item.videoItem.videoBroadcast"
const char *pav_didl_class_name_object_item_video_item_music_video_clip(
    void);  // "object.item.videoItem.musicVideoClip"
const char *pav_didl_class_name_object_container_person_music_artist(
    void);  // "object.container.person.musicArtist"
const char *pav_didl_class_name_object_container_person_movie_actor(
    void);  // "object.container.person.movieActor"
const char *pav_didl_class_name_object_container_album_music_album(
    void);  // "object.container.album.musicAlbum"
const char *pav_didl_class_name_object_container_album_photo_album(
    void);  // "object.container.album.photoAlbum"
const char *pav_didl_class_name_object_container_album_video_album(
    void);  // "object.container.album.videoAlbum"
const char *pav_didl_class_name_object_container_genre_music_genre(
    void);  // "object.container.genre.musicGenre"
const char *pav_didl_class_name_object_container_genre_movie_genre(
    void);  // "object.container.genre.movieGenre"
const char *pav_didl_class_name_object_item_video_item_protected_movie(
    void);  // "object.item.videoItem.protectedMovie"
