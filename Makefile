# The README's commands. Each installs what is missing, configures, builds and runs.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
CMAKE_FLAGS ?=

.PHONY: all deps deps-armhf build run test test-sanitize test-tsan test-armhf fuzz fuzz-coverage bench clean

all: build

deps:
	@scripts/install-deps

deps-armhf:
	@scripts/install-deps armhf

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

# The daemon in the foreground on the bundled example configuration, logging to the terminal.
# The databases (content, access control, key/value stores) start from templates made from
# their schemas; relative paths of conf/ are taken from the working directory, so it runs
# there. Stop it with Ctrl-C. Its devices listen on every interface of the machine it runs on.
RUN_LOG_LEVEL ?= 3
run: build
	@[ -s conf/var/dms_lite.db.bak ] || sqlite3 conf/var/dms_lite.db.bak < cdsrdb/schema/cdsrdb_4_2.sql
	@[ -s conf/var/dms.db.bak ] || sqlite3 conf/var/dms.db.bak < cdsrdb/schema/cdsrdb_4_0.sql
	@[ -s conf/var/access_control.db.bak ] || sqlite3 conf/var/access_control.db.bak < conf/dms/access_control.sql
	@[ -s conf/var/xsrs_schedule.db.bak ] || sqlite3 conf/var/xsrs_schedule.db.bak < control/schema/xsrs_schedule.sql
	@for db in cache remove_directory transfer_log device_info; do [ -s conf/var/$$db.db.bak ] || sqlite3 conf/var/$$db.db.bak < cdsrdb/kv/prdb_data.sql; done
	@[ -s conf/var/pin_code.bak ] || printf '0000,0\0' > conf/var/pin_code.bak
	cd conf && PU_LOG_LEVEL=$(RUN_LOG_LEVEL) DMSP_LOG_PATH=STDERR exec ../build/server/mediaserverd "$(CURDIR)/conf"

test: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPU_SANITIZE=ON -DPU_WERROR=OFF $(CMAKE_FLAGS)
	cmake --build build-sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir build-sanitize --output-on-failure -j $(JOBS)

# Every test under ThreadSanitizer; a report fails the test that caused it. Left out: the one
# test that asserts a decoder outruns a deliberately slow sink, which the sanitizer's slowdown
# of the decoder thread undoes (it holds no race; the other builds run it).
TSAN_EXCLUDE ?= ^transcoder\.slow_sink_holds_the_decoder_back$$
test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPU_TSAN=ON -DPU_WERROR=OFF $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -E '$(TSAN_EXCLUDE)'

# The box's build: cross-compiled for 32-bit ARM, every test run under qemu-arm-static. Many
# emulated tests mostly wait (on peers, sockets, their start), so ctest runs twice as many at
# once as there are processors.
ARMHF_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))
test-armhf: deps-armhf
	cmake -S . -B build-armhf -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake $(CMAKE_FLAGS)
	cmake --build build-armhf -j $(JOBS)
	ctest --test-dir build-armhf --output-on-failure -j $(ARMHF_JOBS)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPU_FUZZ=ON -DPU_WERROR=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS)
	ctest --test-dir build-fuzz --output-on-failure
	FUZZ_JOBS=$(JOBS) scripts/run-fuzz build-fuzz $(FUZZ_SECONDS)

fuzz-coverage: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz-coverage -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPU_FUZZ=ON -DPU_FUZZ_COVERAGE=ON -DPU_WERROR=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz-coverage -j $(JOBS)
	scripts/fuzz-coverage build-fuzz-coverage

bench: build
	@for b in build/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf build build-sanitize build-tsan build-fuzz build-fuzz-coverage build-armhf
