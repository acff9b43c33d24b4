// The settings files of the file-system synchroniser: the shared-folder list, the shared
// file-type list, the ignore patterns and the thumbnail command, read line by line and the two
// lists rewritten atomically.
//
// Decisions a reader would not guess:
// - Lines end in "\n" with an optional "\r" before it; blank lines (nothing but spaces and tabs)
//   are skipped; a line longer than FS_SYNC_LIST_LINE_MAX bytes or holding a NUL byte is an
//   error, never the end of the list. A file larger than FS_SYNC_LIST_FILE_MAX is refused.
// - A shared folder of every media class is written as its path alone when that line reads
//   back as the same path; any other folder is written as its escaped path, "," and its class
//   in decimal. A line is such a record when the text after its last unescaped "," is a
//   decimal number; escapes are "\\", "\,", "\n" (line feed) and "\r" (carriage return), and a
//   backslash before any other byte stands for that byte.
// - The file-type list is written one MIME type a line with its extensions, each value escaped
//   like a record, so values holding "," or "\" read back as themselves; a MIME type whose
//   extensions do not fit one line continues on the next. Values with line breaks cannot be
//   written.
// - A rewrite writes a new file named by a fresh UUID in the temporary directory, syncs it and
//   renames it over the list; on any failure the new file is removed and the old one stays.
#pragma once

#include <stddef.h>

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

#define FS_SYNC_LIST_LINE_MAX 255
#define FS_SYNC_LIST_FILE_MAX (1024 * 1024)

// Empties lines and fills it with the lines of text (see above); false at a line that is too
// long or holds a NUL byte, or when lines fails.
pu_bool fs_sync_list_split_lines(const char *text, size_t length, pu_str_array *lines);
// The lines of the file. A file that cannot be opened sets *missing (when given) and fails.
pu_bool fs_sync_list_read_lines(const char *path, pu_str_array *lines, pu_bool *missing);

// One line of the shared-folder list: the path as written (no "/" added) and its class.
// False when the class does not fit 32 bits.
pu_bool fs_sync_list_parse_folder_line(const char *line, pu_uchar_array *path,
                                       uint32_t *media_class);
// Appends the folder's line with its "\r\n"; false when the line would be longer than a
// reader accepts.
pu_bool fs_sync_list_format_folder_line(const char *path, uint32_t media_class,
                                        pu_uchar_array *out);

// Adds the (MIME type, lower-case extension) pairs of one line of the file-type list that are
// not present yet. False when the line does not split.
pu_bool fs_sync_list_parse_type_line(const char *line, pu_multi_param *types);
// Empties out and writes the whole file-type list (see above); false for a value with a line
// break or a pair that does not fit one line.
pu_bool fs_sync_list_format_types(const pu_multi_param *types, pu_uchar_array *out);

// Writes data as the new contents of path through a fresh file in temp_dir.
pu_bool fs_sync_list_write_atomic(const char *temp_dir, const char *path, const void *data,
                                  size_t length);
