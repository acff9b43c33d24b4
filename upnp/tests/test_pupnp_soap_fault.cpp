// SOAP fault reading: the UPnPError code and description of well-formed faults, the paths that
// are followed and those that are not, and bodies that are no fault.
#include <gtest/gtest.h>

#include <string>

#include "upnp/pupnp_soap_fault.h"
#include "util/pu_str_array.h"

namespace {

// Feeds fault bodies to the reader and checks the code and description it hands out. One helper
// builds the UPnPError element and this one wraps it in an envelope whose namespace and detail
// tags can be swapped, so a case can depart from a good fault in a single place. The reader fills
// a caller's list and sets two pointers, which the tests read while the list is still alive. The
// tables carry a text for each case that is printed when it fails.
std::string fault(const std::string &upnp_error,
                  const std::string &envelope_ns = "http://schemas.xmlsoap.org/soap/envelope/",
                  const std::string &detail_open = "<detail>",
                  const std::string &detail_close = "</detail>") {
    // The s prefix is bound to envelope_ns and is shared by Envelope, Header, Body and Fault, so
    // one argument changes the namespace of them all. The Header with a foreign element stands
    // before the Body and must be passed over.
    return "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"" + envelope_ns +
           "\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
           "<s:Header><x>1</x></s:Header><s:Body><s:Fault><faultcode>s:Client</faultcode>"
           "<faultstring>UPnPError</faultstring>" +
           detail_open + upnp_error + detail_close + "</s:Fault></s:Body></s:Envelope>";
}

std::string upnp_error(const std::string &inner) {
    // The default namespace also covers the unprefixed elements put inside, which is what makes
    // errorCode and errorDescription belong to the UPnP control namespace.
    return "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">" + inner + "</UPnPError>";
}

// Copying is deleted because two holders would otherwise free the same list.
class list_holder {
public:
    list_holder() { pu_str_array_init(&p_); }
    ~list_holder() { pu_str_array_free(&p_); }
    list_holder(const list_holder &) = delete;
    list_holder &operator=(const list_holder &) = delete;
    pu_param *get() { return &p_; }

private:
    pu_param p_;
};

TEST(PupnpSoapFault, ReadsCodeAndDescription) {
    // Values are trimmed at their ends, while the two spaces inside "Invalid  Args" stay. In the
    // case with strangers, the 1 is nested one level too deep and the 2 is in another namespace,
    // so 501 is the code. In the last case the whole foreign UPnPError with its 9 is passed over
    // for the 720.
    const struct {
        const char *why;
        std::string body;
        const char *code;
        const char *description;
    } cases[] = {
        {"plain",
         fault(upnp_error("<errorCode>701</errorCode><errorDescription>No such object"
                          "</errorDescription>")),
         "701", "No such object"},
        {"empty description", fault(upnp_error("<errorCode>701</errorCode><errorDescription/>")),
         "701", ""},
        {"white space trimmed, entities read",
         fault(upnp_error("<errorCode>\r\n  402 </errorCode>\n<errorDescription>\t Invalid "
                          " Args &amp; more\n</errorDescription>")),
         "402", "Invalid  Args & more"},
        {"envelope namespace without its slash, strangers skipped",
         fault(upnp_error("<extra><errorCode>1</errorCode></extra><errorCode>501</errorCode>"
                          "<x:errorCode xmlns:x=\"urn:example\">2</x:errorCode>"
                          "<errorDescription>Action Failed</errorDescription>"),
               "http://schemas.xmlsoap.org/soap/envelope"),
         "501", "Action Failed"},
        {"a foreign UPnPError before the real one",
         fault("<UPnPError xmlns=\"urn:example\"><errorCode>9</errorCode>"
               "<errorDescription>no</errorDescription></UPnPError>" +
               upnp_error("<errorCode>720</errorCode><errorDescription>Cannot process"
                          "</errorDescription>")),
         "720", "Cannot process"},
    };
    for (const auto &c : cases) {
        list_holder list;
        const char *code = nullptr, *description = nullptr;
        ASSERT_TRUE(pupnp_soap_parse_error_response(c.body.data(), c.body.size(), list.get(), &code,
                                                    &description))
            << c.why;
        EXPECT_STREQ(code, c.code) << c.why;
        EXPECT_STREQ(description, c.description) << c.why;
        // Two entries, code and description: skipped elements such as extra must leave nothing in
        // the list.
        EXPECT_EQ(pu_param_length(list.get()), 2u) << c.why;
        EXPECT_STREQ(pu_param_get_name(list.get(), 0), "errorCode") << c.why;
    }
}

TEST(PupnpSoapFault, RefusesWhatIsNoReadableFault) {
    // A complete pair, so that a case using it inside a changed wrapper can fail only because of
    // the wrapper.
    const std::string both = "<errorCode>701</errorCode><errorDescription>x</errorDescription>";
    // SOAP 1.1 has detail in no namespace, hence the two refusals for a qualified one. The body
    // cut to 300 characters ends inside the opening tag of UPnPError, which starts at offset 267,
    // so neither value has been reached.
    const struct {
        const char *why;
        std::string body;
    } cases[] = {
        {"detail with a prefix bound to a namespace",
         fault(upnp_error(both), "http://schemas.xmlsoap.org/soap/envelope/", "<s:detail>",
               "</s:detail>")},
        {"detail in a default namespace",
         fault(upnp_error(both), "http://schemas.xmlsoap.org/soap/envelope/",
               "<detail xmlns=\"urn:example\">", "</detail>")},
        {"no description", fault(upnp_error("<errorCode>701</errorCode>"))},
        {"no code", fault(upnp_error("<errorDescription>x</errorDescription>"))},
        {"markup inside the code",
         fault(upnp_error("<errorCode>7<b/>01</errorCode><errorDescription>x</errorDescription>"))},
        {"another envelope namespace", fault(upnp_error(both), "urn:example")},
        {"not an envelope", "<Envelope><Body/></Envelope>"},
        {"a normal response",
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
         "<Result/></u:BrowseResponse></s:Body></s:Envelope>"},
        {"cut short", fault(upnp_error(both)).substr(0, 300)},
        {"empty", ""},
    };
    for (const auto &c : cases) {
        list_holder list;
        // Both pointers start out as something other than null, so the checks below prove that a
        // failed call resets them and leaves no earlier value behind.
        const char *code = "unset", *description = "unset";
        EXPECT_FALSE(pupnp_soap_parse_error_response(c.body.data(), c.body.size(), list.get(),
                                                     &code, &description))
            << c.why;
        EXPECT_EQ(code, nullptr) << c.why;
        EXPECT_EQ(description, nullptr) << c.why;
    }
    // A null pointer with length 0 needs a call of its own, since the data of a std::string, even
    // an empty one, is not null.
    list_holder list;
    const char *code = nullptr, *description = nullptr;
    EXPECT_FALSE(pupnp_soap_parse_error_response(nullptr, 0, list.get(), &code, &description));
}

TEST(PupnpSoapFault, TheListIsEmptiedFirst) {
    list_holder list;
    // If the reader only appended, the list would end up with three entries and a lookup by name
    // could meet the stale code before 701.
    ASSERT_TRUE(pu_param_set(list.get(), "errorCode", "stale"));
    const std::string body =
        fault(upnp_error("<errorCode>701</errorCode><errorDescription>d</errorDescription>"));
    const char *code = nullptr, *description = nullptr;
    ASSERT_TRUE(
        pupnp_soap_parse_error_response(body.data(), body.size(), list.get(), &code, &description));
    EXPECT_STREQ(code, "701");
    EXPECT_EQ(pu_param_length(list.get()), 2u);
}

}  // namespace
