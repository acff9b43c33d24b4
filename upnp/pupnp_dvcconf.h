// The device configuration of a stack ("device_conf.xml"): which descriptions to load and under
// which URL path each is served, the HTTP port, the SSDP max-age, a plug-in directory, URL
// aliases and placeholder values for the descriptions. Every element lives in the
// configuration namespace; texts are trimmed with inner white space condensed, and the
// placeholders defined earlier in the same file are replaced in the paths and aliases.
#pragma once

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

// SSDP max-age in seconds: the default and the least value taken.
#define PUPNP_DVCCONF_DEFAULT_MAX_AGE 1800u
#define PUPNP_DVCCONF_MIN_MAX_AGE 60u

// One description of the list.
typedef struct pupnp_dvcdsc_info {
    char *path;      // the description file
    char *location;  // the URL path it is served under
} pupnp_dvcdsc_info;

typedef struct pupnp_dvcconf {
    uint32_t max_age;
    pu_array desc_list;     // pupnp_dvcdsc_info
    char *plugin;           // the plug-in directory, ending with the separator; NULL when none
    pu_param url_aliases;   // alias path prefix -> target path
    pu_param placeholders;  // key -> value
    uint16_t port;          // 0 when absent
    uint8_t max_age_set;
    uint8_t port_set;
} pupnp_dvcconf;

void pupnp_dvcconf_init(pupnp_dvcconf *conf);
void pupnp_dvcconf_free(pupnp_dvcconf *conf);
// Reads the file, then refuses duplicate description paths or locations and raises a max-age
// below the least value.
pu_bool pupnp_dvcconf_parse(pupnp_dvcconf *conf, const char *path);
// The XML reading alone.
pu_bool pupnp_dvcconf_parser_parse(pupnp_dvcconf *conf, const char *path);
// Refused when already set; the separator is appended when missing.
pu_bool pupnp_dvcconf_set_plugin(pupnp_dvcconf *conf, const char *directory);
pu_bool pupnp_dvcconf_set_url_alias(pupnp_dvcconf *conf, const char *alias, const char *target);
pu_bool pupnp_dvcconf_set_placeholder(pupnp_dvcconf *conf, const char *key, const char *value);
const char *pupnp_dvcconf_get_placeholder(const pupnp_dvcconf *conf, const char *key);

void pupnp_dvcdsc_info_init(pupnp_dvcdsc_info *info);
void pupnp_dvcdsc_info_free(pupnp_dvcdsc_info *info);
// Refused when already set.
pu_bool pupnp_dvcdsc_info_set_path(pupnp_dvcdsc_info *info, const char *path);
pu_bool pupnp_dvcdsc_info_set_location(pupnp_dvcdsc_info *info, const char *location);
// These release the removed records.
pu_bool pupnp_dvcdsc_info_array_truncate_length_object(pu_array *infos, uint32_t count);
pu_bool pupnp_dvcdsc_info_array_truncate_object(pu_array *infos);
void pupnp_dvcdsc_info_array_free_object(pu_array *infos);
pu_bool pupnp_dvcdsc_info_array_remove_object(pu_array *infos, uint32_t index);
