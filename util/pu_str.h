// pu_str: the system's own string library for NUL-terminated UTF-8 byte strings, with number
// formatting and scanning that depend on no locale, UTF-8 validation and conversion to and from
// 32-bit code points, Base64 and single hex digits.
//
// Conventions of this header:
// - Lengths, indexes and counts of bytes are size_t; bytes compare as unsigned values.
// - Case rules are ASCII only ("A".."Z" <-> "a".."z"); every other byte is left as it is.
// - Formatting functions write characters into the caller's buffer, never a NUL, and return
//   how many they wrote; with a NULL buffer they write nothing and only return that number.
// - Scanning functions skip no white space and return the number of characters consumed (0 when
//   nothing was recognised, and then the out value is 0). A number that does not fit the out
//   type is a failed scan (0 consumed, value 0): peers' numbers never wrap silently.
// - A string list is a NULL-terminated array of strings, each block from pu_alloc.
#pragma once

#include "util/pu_array.h"
#include "util/pu_types.h"

// A growable UCS-4 string: a pu_array of 32-bit code points.
typedef pu_array pu_ucs4_array;

// Constants.
const char *pu_str_crlf(void);  // "\r\n"
const char *pu_str_htsp(void);  // "\t " (tab, then space)

// Copying and cloning. The destination must be large enough; only pu_str_clone allocates.
// Copies source with its NUL; returns its length.
size_t pu_str_copy(char *dst, const char *src);
// The same; returns the bytes written including the NUL.
size_t pu_str_copy0(char *dst, const char *src);
// Copies until a NUL was copied or n bytes were; returns the bytes before the NUL, or n when no
// NUL was met (dst is then not terminated).
size_t pu_str_copyn(char *dst, size_t n, const char *src);
// pu_str_copyn, then a NUL at the returned position (dst needs n + 1 bytes); returns count + 1.
size_t pu_str_copyn0(char *dst, size_t n, const char *src);
// *out = a pu_alloc copy of src (the caller frees it with pu_alloc_free); a NULL src gives a NULL
// copy and success. False only when allocation fails (then *out is NULL).
pu_bool pu_str_clone(const char *src, char **out);

// Length, search and comparison. No argument may be NULL.
size_t pu_str_len(const char *s);
// Index of the first / last occurrence of c; the length when absent.
size_t pu_str_chr(const char *s, char c);
size_t pu_str_rchr(const char *s, char c);
// Index of the first c within n bytes (NUL is an ordinary byte); n when absent.
size_t pu_str_chrn(const char *bytes, size_t n, char c);
// True when c occurs before the NUL (NUL itself is never contained).
pu_bool pu_str_contain(const char *s, char c);
// Index of the first occurrence of part; the length of s when absent; 0 for an empty part or
// an empty s.
size_t pu_str_find(const char *s, const char *part);
size_t pu_str_case_find(const char *s, const char *part);
// Index of the first byte of s that is in set / not in set; the length when none.
size_t pu_str_skip_till(const char *s, const char *set);
size_t pu_str_skip_while(const char *s, const char *set);
// pu_str_skip_while / pu_str_skip_till with the set space and tab.
size_t pu_str_skip_space(const char *s);
size_t pu_str_skip_word(const char *s);
// True when s ends with suffix (an empty suffix always matches).
pu_bool pu_str_end(const char *s, const char *suffix);
pu_bool pu_str_case_end(const char *s, const char *suffix);
// Difference of the first differing bytes (as unsigned); 0 when equal.
int pu_str_diff(const char *a, const char *b);
// The same over at most n bytes; n = 0 gives 0.
int pu_str_diffn(const char *a, size_t n, const char *b);
int pu_str_case_diff(const char *a, const char *b);
int pu_str_case_diffn(const char *a, size_t n, const char *b);
// Fold in place, up to the NUL / exactly n bytes (NUL is an ordinary byte).
void pu_str_case_lower(char *s);
void pu_str_case_upper(char *s);
void pu_str_case_lowern(char *bytes, size_t n);
void pu_str_case_uppern(char *bytes, size_t n);

// Number formatting: (buffer or NULL, value) -> characters. The 8- and 16-bit forms use only the
// low 8 / 16 bits. Decimal without leading zeros; signed values as "-" and the magnitude (the
// most negative value included); hexadecimal in lower case without prefix.
size_t pu_str_fmt_bool(char *buf, pu_bool value);  // "1" / "0"; buf must not be NULL
size_t pu_str_fmt_uint(char *buf, unsigned int value);
size_t pu_str_fmt_uint8(char *buf, uint8_t value);
size_t pu_str_fmt_uint16(char *buf, uint16_t value);
size_t pu_str_fmt_uint32(char *buf, uint32_t value);
size_t pu_str_fmt_uint64(char *buf, uint64_t value);
size_t pu_str_fmt_int(char *buf, int value);
size_t pu_str_fmt_int8(char *buf, int8_t value);
size_t pu_str_fmt_int16(char *buf, int16_t value);
size_t pu_str_fmt_int32(char *buf, int32_t value);
size_t pu_str_fmt_int64(char *buf, int64_t value);
size_t pu_str_fmt_xint(char *buf, unsigned int value);
size_t pu_str_fmt_xint8(char *buf, uint8_t value);
size_t pu_str_fmt_xint16(char *buf, uint16_t value);
size_t pu_str_fmt_xint32(char *buf, uint32_t value);
size_t pu_str_fmt_xint64(char *buf, uint64_t value);
// (buffer, value, width): "0" characters in front up to width characters; longer numbers are
// written whole.
size_t pu_str_fmt_0uint(char *buf, unsigned int value, size_t width);
size_t pu_str_fmt_0uint8(char *buf, uint8_t value, size_t width);
size_t pu_str_fmt_0uint16(char *buf, uint16_t value, size_t width);
size_t pu_str_fmt_0uint32(char *buf, uint32_t value, size_t width);
size_t pu_str_fmt_0uint64(char *buf, uint64_t value, size_t width);
size_t pu_str_fmt_0xint(char *buf, unsigned int value, size_t width);
size_t pu_str_fmt_0xint8(char *buf, uint8_t value, size_t width);
size_t pu_str_fmt_0xint16(char *buf, uint16_t value, size_t width);
size_t pu_str_fmt_0xint32(char *buf, uint32_t value, size_t width);
size_t pu_str_fmt_0xint64(char *buf, uint64_t value, size_t width);
// Eight significant digits, correctly rounded: the first digit, ".", seven more, then "E" and the
// decimal exponent when it is not 0 ("1.5000000", "1.2300000E2", "-5.0000000E-1"); zero is "0".
// Infinities and NaN are written "INF", "-INF" and "NaN". At most 16 characters.
size_t pu_str_fmt_float32(char *buf, float value);
size_t pu_str_fmt_float64(char *buf, double value);

// Number scanning: (string, out) -> characters consumed.
// Decimal digits, no sign.
size_t pu_str_scan_uint(const char *s, unsigned int *out);
size_t pu_str_scan_uint8(const char *s, uint8_t *out);
size_t pu_str_scan_uint16(const char *s, uint16_t *out);
size_t pu_str_scan_uint32(const char *s, uint32_t *out);
size_t pu_str_scan_uint64(const char *s, uint64_t *out);
// As pu_str_scan_uint32; true when the number is not 0.
size_t pu_str_scan_bool(const char *s, pu_bool *out);
// An optional "+" or "-", then decimal digits. The sign counts as consumed even when no digit
// follows ("-" alone consumes 1 and gives 0).
size_t pu_str_scan_int(const char *s, int *out);
size_t pu_str_scan_int8(const char *s, int8_t *out);
size_t pu_str_scan_int16(const char *s, int16_t *out);
size_t pu_str_scan_int32(const char *s, int32_t *out);
size_t pu_str_scan_int64(const char *s, int64_t *out);
// Hexadecimal digits of either case, no prefix.
size_t pu_str_scan_xint(const char *s, unsigned int *out);
size_t pu_str_scan_xint8(const char *s, uint8_t *out);
size_t pu_str_scan_xint16(const char *s, uint16_t *out);
size_t pu_str_scan_xint32(const char *s, uint32_t *out);
size_t pu_str_scan_xint64(const char *s, uint64_t *out);
// [sign] digits [. digits] [E|e [sign] digits]; the last byte read must be a digit ("1." and
// "1e" fail, ".5" and "1.e5" succeed). A misplaced sign, a second "." or a "." or second "E" in
// the exponent fails the whole scan, as does a value too large for the type.
size_t pu_str_scan_float32(const char *s, float *out);
size_t pu_str_scan_float64(const char *s, double *out);

// String lists.
// Releases every string up to the NULL entry, then the list; NULL is ignored.
void pu_str_list_free(char **list);
// *out = a deep copy of list (NULL for a NULL list); false on allocation failure (nothing kept).
pu_bool pu_str_list_clone(const char *const *list, char ***out);
// Index of the first equal string; the count when none; 0 for a NULL list.
size_t pu_str_list_find(const char *const *list, const char *s);

struct pu_str_array;
// Empties out and fills it with the pieces of s between separators; empty pieces are kept and
// the text after the last separator is always a piece ("" gives one empty piece).
pu_bool pu_str_split_by_char(const char *s, char separator, struct pu_str_array *out);

// UTF-8 (well-formed as in RFC 3629: no overlong forms, no surrogates, at most U+10FFFF).
// True, with the byte length (1..4), when bytes start with a well-formed sequence that fits in
// available bytes.
pu_bool pu_utf8_get_char_length(const void *bytes, size_t available, size_t *length);
// Character count of count bytes; false at the first ill-formed or cut-off sequence.
pu_bool pu_utf8_get_length(const void *bytes, size_t count, size_t *characters);
// Decodes sequence by sequence into out (may be NULL to only count) of capacity code points.
// Stops without error before a sequence cut off by the end of the bytes or when out is full;
// *remaining is left with the unconsumed byte count and *decoded with the code points produced.
// False on an ill-formed sequence (then neither count is written).
pu_bool pu_utf8_to_ucs4(const void *bytes, size_t *remaining, uint32_t *out, size_t capacity,
                        size_t *decoded);
// Decodes count bytes and appends the code points; a cut-off sequence at the end ends it with
// success. False on an ill-formed sequence or a failed append.
pu_bool pu_utf8_to_ucs4_array(const void *bytes, size_t count, pu_ucs4_array *out);
// Encodes code points until *count is used up or a 0 code point. A sequence is written only when
// it ends before the last byte of the buffer (one byte always stays free for the caller's NUL,
// which is not written); buffer may be NULL to only measure. *count is left with the code points
// not converted, *written with the bytes produced. Code points up to 0x1FFFFF use the four-byte
// pattern; larger ones become U+FFFD. Always true.
pu_bool pu_ucs4_to_utf8(const uint32_t *code_points, size_t *count, void *buffer,
                        size_t buffer_size, size_t *written);
// Encodes up to count code points (stopping at a 0) and appends the bytes to out.
pu_bool pu_ucs4_to_utf8_array(const uint32_t *code_points, size_t count, pu_uchar_array *out);

// File names as XML text. A name's bytes need not be UTF-8 (a Latin-1 "caf\xE9.mp3") nor XML
// characters (control bytes), yet a path stored in an object's XML must read back to the same
// bytes. Every byte that is no part of such a character, and every byte of a character in the
// escape range itself, is written as the code point U+F700 + byte (a private-use character);
// any other text is copied. A valid UTF-8 name outside the escape range is therefore its own
// form, and the decoding, which turns each escape back into its byte, is exact for every
// name. Both empty out and append a NUL.
pu_bool pu_path_to_xml_text(const char *path, pu_uchar_array *out);
pu_bool pu_path_from_xml_text(const char *text, pu_uchar_array *out);
// Whether the path is its own XML form (then pu_path_to_xml_text copies it).
pu_bool pu_path_is_xml_text(const char *path);
// A name made valid UTF-8 for display: well-formed sequences are kept and every other byte is
// read as ISO-8859-1, the encoding of most names that are not UTF-8. Empties out, appends a NUL.
pu_bool pu_utf8_from_name(const char *name, pu_uchar_array *out);

// Base64 (RFC 4648 standard alphabet, "=" padding, no line breaks, no NUL written).
// Empties out and writes the encoding of count bytes.
pu_bool pu_base64_encode(const void *bytes, size_t count, pu_uchar_array *out);
// Empties out and decodes the leading run of alphabet characters of text (count bytes); the
// first "=" or other byte ends it. A last group of 4, 3 or 2 characters gives 3, 2 or 1 byte, a
// single last character nothing.
pu_bool pu_base64_decode(const char *text, size_t count, pu_uchar_array *out);

// Hex digits.
pu_bool pu_uchar_is_hex(uint8_t c);
// The digit's value; 0 for a byte that is not a hex digit.
uint8_t pu_uchar_hex_to_uint8(uint8_t c);
// The digit of "0123456789abcdef" for 0..15; "0" for larger values.
uint8_t pu_uchar_uint8_to_hex(uint8_t value);
