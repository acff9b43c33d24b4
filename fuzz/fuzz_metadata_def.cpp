// Fuzzes the reader of the content database's metadata-definition file with arbitrary file
// contents. Checked: the definitions read have a number, a name and one of the seven value
// types, the list comes out sorted by number, the lookup by number finds the first definition
// of that number, and the namespace list holds pairs.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "cdsrdb/pcdsrdb_metadata.h"
#include "util/pu_file.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

const pcdsrdb_metadata *at(const pu_ptr_array *list, uint32_t i) {
    return static_cast<const pcdsrdb_metadata *>(pu_ptr_array_get_pos(list, i));
}

// The reader takes a path: each input goes into one file of this process, removed again once
// it has been read.
const std::string &scratch_file() {
    static const std::string path = "/tmp/fuzz_metadata_def." + std::to_string(getpid()) + ".xml";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = scratch_file();
    int fd = -1;
    if (!pu_file_open_truncate(&fd, path.c_str())) return 0;
    bool written = pu_file_write_all(fd, data, size);
    pu_file_close(fd);
    if (!written) return 0;
    pu_str_array namespaces;
    pu_ptr_array definitions;
    pu_str_array_init(&namespaces);
    pu_ptr_array_init(&definitions);
    bool ok = pcdsrdb_metadata_def_load(&namespaces, &definitions, path.c_str());
    unlink(path.c_str());
    uint32_t count = pu_array_count(&definitions);
    for (uint32_t i = 0; i < count; ++i) {
        const pcdsrdb_metadata *d = at(&definitions, i);
        check(d->id != 0 && d->name && d->type >= 1 && d->type <= 7);
        if (ok && i > 0) check(at(&definitions, i - 1)->id <= d->id);
        if (ok) {
            const pcdsrdb_metadata *first =
                pcdsrdb_metadata_array_find_first_by_id(&definitions, d->id);
            check(first ==
                  at(&definitions, pcdsrdb_metadata_array_index_of_id(&definitions, d->id)));
        }
    }
    check(pu_array_count(&namespaces.list) % 2 == 0);
    pcdsrdb_metadata_array_free(&definitions);
    pu_str_array_free(&namespaces);
    return 0;
}
