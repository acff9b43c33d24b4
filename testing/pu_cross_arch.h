// Stored files across the two architectures the system is built for. Each stored binary
// format has a small fixture written by the x86_64 build and one written by the 32-bit ARM
// build, committed gzip-compressed as tests/fixtures/cross_arch/<name>_<architecture>.gz and
// remade by testing/make-cross-arch-fixtures; every build reads both. A test of a format
// checks, in each build:
//   - the file of either architecture opens and reads back every value it was written with;
//   - a file written here holds exactly what both committed files hold;
// and writes its own architecture's fixture in a disabled test named "...DISABLED_Write...",
// which the script runs with PU_CROSS_ARCH_WRITE=1.
#pragma once

#include <string>
#include <vector>

namespace pu_testing {

// The architecture this program was built for, as fixture names give it: "x86_64" or "armhf".
const char *build_architecture();
// The architectures whose fixtures every build reads.
const std::vector<std::string> &cross_architectures();

// Unpacks the fixture dir/<name>_<arch>.gz to the path given; false (with *error) on failure.
bool unpack_cross_fixture(const std::string &dir, const std::string &name, const std::string &arch,
                          const std::string &to, std::string *error);
// Packs the file at from as this build's fixture dir/<name>_<arch>.gz; false on failure.
bool pack_cross_fixture(const std::string &from, const std::string &dir, const std::string &name,
                        std::string *error);
// True when the fixture writer was asked for (PU_CROSS_ARCH_WRITE=1).
bool cross_fixture_write_requested();

}  // namespace pu_testing
