# The two commands of the README: `make run` and `make test`. Both install what is missing first.
BUILD_RELEASE := build/release
BUILD_DEBUG   := build/debug
BUILD_BENCH   := build/bench
BUILD_TSAN    := build/tsan
JOBS          ?= $(shell nproc)
# A compiler cache where the machine has one: checkouts of the same tree then share their objects.
CCACHE        := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: all deps build run test test-tsan bench package screenshots format clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD_RELEASE)/build.ninja:
	cmake -S . -B $(BUILD_RELEASE) -G Ninja $(CCACHE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEX_BUILD_TESTS=OFF

build: deps $(BUILD_RELEASE)/build.ninja
	cmake --build $(BUILD_RELEASE) --target talvex -j $(JOBS)

run: build
	@scripts/run.sh $(BUILD_RELEASE)/src/talvex

# Tests run on the sanitizer build.
$(BUILD_DEBUG)/build.ninja:
	cmake -S . -B $(BUILD_DEBUG) -G Ninja $(CCACHE) -DCMAKE_BUILD_TYPE=Debug -DTALVEX_SANITIZE=ON -DTALVEX_WERROR=ON

test: deps $(BUILD_DEBUG)/build.ninja
	cmake --build $(BUILD_DEBUG) -j $(JOBS)
	cd $(BUILD_DEBUG) && ctest --output-on-failure -j $(JOBS)

# The tests below the window under ThreadSanitizer; Qt's widgets are not built for it.
$(BUILD_TSAN)/build.ninja:
	cmake -S . -B $(BUILD_TSAN) -G Ninja $(CCACHE) -DCMAKE_BUILD_TYPE=Debug -DTALVEX_TSAN=ON -DTALVEX_WERROR=ON

test-tsan: deps $(BUILD_TSAN)/build.ninja
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target test_common test_core test_integrations test_engine
	cd $(BUILD_TSAN) && ctest --output-on-failure -j $(JOBS) -L '^test_(common|core|integrations|engine)$$'

$(BUILD_BENCH)/build.ninja:
	cmake -S . -B $(BUILD_BENCH) -G Ninja $(CCACHE) -DCMAKE_BUILD_TYPE=Release -DTALVEX_BUILD_TESTS=OFF -DTALVEX_BUILD_BENCH=ON

bench: deps $(BUILD_BENCH)/build.ninja
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	@scripts/run-bench.sh $(BUILD_BENCH)

# The Debian package, from the release build: build/release/talvex_<version>_<arch>.deb.
package: build
	cd $(BUILD_RELEASE) && cpack -G DEB
	@ls $(BUILD_RELEASE)/talvex_*.deb

# The README's pictures, taken from the release build running under Xvfb.
screenshots: build
	@scripts/screenshots.sh $(BUILD_RELEASE)/src/talvex

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
