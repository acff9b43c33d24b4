// URIs as the HTTP and UPnP layers use them: split into five parts and put back together,
// relative references resolved against a base URL, percent-encoding and decoding, query strings
// turned into name/value lists, and local paths turned into file URIs.
//
// A pu_uri is a pu_str_array holding exactly five strings after a successful parse: scheme,
// host (without brackets), port (digits, may be empty), path (still percent-encoded; "/" at
// least, or "*") and query (without "?", may be empty). The getters return NULL for an empty or
// failed URI.
//
// Every function that writes text into a pu_uchar_array empties it first and ends the text with
// a NUL, so pu_uchar_array_str gives the result (the array's used count includes the NUL).
#pragma once

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef pu_str_array pu_uri;

void pu_uri_init(pu_uri *uri);
void pu_uri_reset(pu_uri *uri);
void pu_uri_free(pu_uri *uri);

// Splits an absolute URI ("scheme://authority/path?query") or a bare path ("/x?y", "*"). A
// scheme is taken only from a "://" that no "/" or "?" precedes, so a relative request target
// whose query carries a URL stays a path. The authority ends at the first "/" or "?". A
// bracketed host needs its "]", must not be empty and may be followed only by a port; a port
// must be decimal digits of a value up to 65535. An authority with userinfo ("@") is refused.
// Any failure leaves the URI empty.
pu_bool pu_uri_parse(pu_uri *uri, const char *text);
const char *pu_uri_get_protocol(const pu_uri *uri);
const char *pu_uri_get_host(const pu_uri *uri);
const char *pu_uri_get_port(const pu_uri *uri);
const char *pu_uri_get_path(const pu_uri *uri);
const char *pu_uri_get_query(const pu_uri *uri);
// scheme "://" (when there is a scheme), host ("[" host "]" when it holds ":"), ":" port (when
// there is one), path, "?" query (when not empty).
pu_bool pu_uri_to_string(const pu_uri *uri, pu_uchar_array *out);

// Resolves a reference against a base URL (base may be NULL). No "." or ".." segments are
// removed.
pu_bool pu_uri_resolve(const char *base, const char *reference, pu_uchar_array *out);
// Turns an absolute URI into its path, in place; a text that begins with "/" is left alone. An
// escaped drive path ("/C%3a%2f...") loses its leading "/".
pu_bool pu_uri_trim_path_prefix(char *text);

// Form decoding: "%" and two hexadecimal digits become that byte and "+" a space. A "%" that is
// not followed by two hexadecimal digits is kept as it is. "%00" fails the call, so the result
// never holds a NUL byte.
pu_bool pu_uri_unescape(const char *text, pu_uchar_array *out);
// Decodes a URL path for mapping onto files: percent escapes only ("+" stays "+"), segment by
// segment. Fails on "%00", on an escaped "/" inside a segment and on any ".." segment, so the
// result can be appended to a directory without leaving it.
pu_bool pu_uri_unescape_path(const char *path, pu_uchar_array *out);
// Percent-encoding: every byte except A-Z a-z 0-9 and "-_.~" becomes "%" and two lower-case
// hexadecimal digits; pu_uri_escape writes a space as "+", the component form as "%20".
pu_bool pu_uri_escape(const char *text, pu_uchar_array *out);
pu_bool pu_uri_escape_uri_component(const char *text, pu_uchar_array *out);
// Empties out and appends every text of texts encoded as a component.
pu_bool pu_uri_escape_uri_components(const pu_str_array *texts, pu_str_array *out);
// The text holds "%" followed by two hexadecimal digits.
pu_bool pu_uri_is_escaped(const char *text);
// Not already escaped, and holds a byte that is not unreserved.
pu_bool pu_uri_should_escape(const char *text);

// Splits "n=v&n=v..." into decoded names and values (both lists emptied first). An empty query
// and a pair without "=" fail.
pu_bool pu_uri_parse_query(const char *query, pu_str_array *names, pu_str_array *values);
// The same with names and values alternating in one list (repeated names are kept).
pu_bool pu_uri_parse_query2(const char *query, pu_param *list);

// The path is absolute.
pu_bool pu_uri_is_supported_path(const char *path);
// "file://" followed by "/" and the component-escaped text of every component of an absolute
// path of at most 4095 characters ("/a b/c" gives "file:///a%20b/c").
pu_bool pu_uri_path_to_file_uri(const char *path, pu_uchar_array *out);
