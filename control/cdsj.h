// X_ContentDirectoryJSON: the shared folders, shared file types and content language of the
// media server for the administration front end. Each path calls one vendor action of the
// device's own ContentDirectory over loopback; the read paths turn the reply's comma-separated
// lists into JSON arrays, the write paths answer an empty 200. On the four folder-changing
// paths the vendor fault codes 800, 801, 810 and 820 become 480, 481, 482 and 484.
//
// Every path is kept to the box itself: the vendor actions answer only the box, and the folder
// lists show the shares' absolute paths.
#pragma once

#include <stdint.h>

#include <string>

#include "control/json_soap.h"
#include "control/soapclient.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_types.h"

typedef struct digital_media_server digital_media_server;

#define CDSJ_SERVICE_ID "urn:harlok-com:serviceId:X_ContentDirectoryJSON"
#define CDSJ_TARGET_SERVICE_ID "urn:upnp-org:serviceId:ContentDirectory"
// The media class given to a folder shared without mediaType: image, audio and video.
#define CDSJ_DEFAULT_MEDIA_TYPE 7u

namespace pemra::dms::soapclient {

class cds : public iservice {
public:
    using iservice::iservice;
    ~cds() override = default;
};

class cds_getsharedfolderlist : public iaction {
public:
    cds_getsharedfolderlist();
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;
    const char *path_list = nullptr;
};

class cds_getsharedfolderlist2 : public iaction {
public:
    cds_getsharedfolderlist2();
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;
    const char *path_list = nullptr;
    const char *target_media_class_list = nullptr;
};

class cds_sharefolder3 : public iaction {
public:
    cds_sharefolder3(const char *path, pu_bool persistence, uint32_t target_media_class);
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;
    const char *path;
    pu_bool persistence;
    uint32_t target_media_class;
};

class cds_unsharefolder : public iaction {
public:
    explicit cds_unsharefolder(const char *path);
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;
    const char *path;
};

class cds_setsharedfolder : public iaction {
public:
    cds_setsharedfolder(const char *path, uint32_t target_media_class);
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;
    const char *path;
    uint32_t target_media_class;
};

class cds_syncdirectory : public iaction {
public:
    explicit cds_syncdirectory(const char *path);
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;
    const char *path;
};

class cds_getsharedfiletypelist : public iaction {
public:
    cds_getsharedfiletypelist();
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;
    const char *file_extension_list = nullptr;
    const char *mime_type_list = nullptr;
};

class cds_setsharedfiletypelist : public iaction {
public:
    cds_setsharedfiletypelist(const char *file_extension_list, const char *mime_type_list);
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;
    const char *file_extension_list;
    const char *mime_type_list;
};

class cds_resetsharedfiletypelist : public iaction {
public:
    cds_resetsharedfiletypelist();
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;
};

class cds_removesharedfiletypelist : public iaction {
public:
    explicit cds_removesharedfiletypelist(const char *file_extension_list);
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;
    const char *file_extension_list;
};

class cds_removesharedfiletypelist2 : public iaction {
public:
    cds_removesharedfiletypelist2(const char *file_extension_list, const char *mime_type_list);
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;
    const char *file_extension_list;
    const char *mime_type_list;
};

class cds_getlanguage : public iaction {
public:
    cds_getlanguage();
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;
    const char *language = nullptr;
};

class cds_setlanguage : public iaction {
public:
    explicit cds_setlanguage(const char *language);
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;
    const char *language;
};

}  // namespace pemra::dms::soapclient

namespace pemra::dms::cds {

class cdsaccessor : public json_service_accessor<util::svcaccessor, soapclient::cds> {
public:
    explicit cdsaccessor(const char *service_id);
};

}  // namespace pemra::dms::cds

// Registers the service on the media server device (a row of the platform service table).
// The service's query interface, under its service id.
pupnp_query_interface cdsj_get_query_interface(void);
pu_bool cdsj_register_service(digital_media_server *server);

// The JSON bodies of the read paths from the action results; false when a list does not split,
// the two lists differ in length or a media class is not an unsigned decimal number.
pu_bool cdsj_write_shared_folders(const char *path_list, std::string *out);
pu_bool cdsj_write_shared_folders2(const char *path_list, const char *target_media_class_list,
                                   std::string *out);
pu_bool cdsj_write_shared_types(const char *file_extension_list, const char *mime_type_list,
                                std::string *out);
pu_bool cdsj_write_language(const char *language, std::string *out);
// The HTTP status of a folder-changing action's UPnP fault code; NULL when it has none.
const char *cdsj_folder_fault_status(const char *error_code);
// A whole unsigned 32-bit decimal number.
pu_bool cdsj_scan_media_type(const char *text, uint32_t *out);
