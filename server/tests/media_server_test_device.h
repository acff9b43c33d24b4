// The description files of the media server devices that the server's tests run: a MediaServer
// root device named "test" with the given UDN and service list, and the device configuration
// that serves it at /dev/desc.xml.
#pragma once

#include <string>

#include "upnp/tests/pupnp_test_files.h"

namespace pmsd_test {

// Writes desc.xml and conf.xml into the directory; the path of conf.xml.
inline std::string write_media_server_device(const pu_testing::scratch_dir &dir,
                                             const std::string &udn, const std::string &services) {
    pupnp_test::write(dir, "desc.xml",
                      "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
                      "xmlns:pemra=\"urn:schemas-harlok-com:device-1-0\"><device>"
                      "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
                      "<friendlyName>test</friendlyName><UDN>" +
                          udn + "</UDN><serviceList>" + services +
                          "</serviceList></device></root>\n");
    return pupnp_test::write(
        dir, "conf.xml",
        "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-harlok-com:device_conf-1-0\">"
        "<desc_list><desc><path>" +
            dir.file("desc.xml") +
            "</path><location>/dev/desc.xml</location></desc></desc_list></root>");
}

}  // namespace pmsd_test
