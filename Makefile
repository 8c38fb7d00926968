# Two commands: `make` builds every program into build/bin, `make check` builds
# and runs every test in an optimised build and in a sanitizer build.
BUILD      ?= build
ASAN_BUILD ?= build-asan
DEB_BUILD  ?= build-deb
PREFIX     ?= /usr/local
DESTDIR    ?=
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps configure check check-release check-asan install deb fuzz bench clean

all: deps configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@scripts/deps

configure:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_ARGS)

check: check-release check-asan

check-release: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

check-asan: deps
	@test -f $(ASAN_BUILD)/build.ninja || cmake -S . -B $(ASAN_BUILD) -G Ninja \
	    -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	    ctest --output-on-failure -j $(JOBS) --timeout 900

install: all
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package: an optimised build for /usr, packed and stripped by
# CPack, then checked (lintian, file conflicts, a throw-away installation).
deb:
	@scripts/deps deb
	@test -f $(DEB_BUILD)/build.ninja || cmake -S . -B $(DEB_BUILD) -G Ninja \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPACKAGE_DEB=ON $(CMAKE_ARGS)
	cmake --build $(DEB_BUILD) -j $(JOBS)
	cd $(DEB_BUILD) && cpack -G DEB
	cd $(DEB_BUILD) && ctest -R '^deb\.' --output-on-failure
	@ls $(DEB_BUILD)/*.deb

# `make fuzz SECONDS=N` runs every fuzz target for N seconds, FUZZ_JOBS at once.
SECONDS   ?= 10
FUZZ_JOBS ?= 6

fuzz: deps
	@test -f build-fuzz/build.ninja || CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON $(CMAKE_ARGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzz-targets
	cd build-fuzz && FUZZ_SECONDS=$(SECONDS) ctest -L '^fuzz$$' -j $(FUZZ_JOBS) --output-on-failure

bench: all
	@for b in bench/*/; do bench/run $$(basename $$b); done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(DEB_BUILD) build-fuzz

# Every C++ source the project tracks, formatted with its .clang-format.
FORMAT_FILES = git ls-files -z -- '*.cc' '*.h'

format: deps
	$(FORMAT_FILES) | xargs -0 clang-format -i

format-check: deps
	$(FORMAT_FILES) | xargs -0 clang-format --dry-run --Werror
