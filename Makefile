# make run  - install what is missing, build, and start the service on :7888
# make test - install what is missing, build, and run every test
BUILD_DIR ?= build
BUILD_TYPE ?= Release

.PHONY: all bootstrap build run test debug-test bench clean

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@cmake --build $(BUILD_DIR)

run: build
	./$(BUILD_DIR)/morvik serve

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j2

# The same tests under AddressSanitizer and UBSan.
debug-test:
	@$(MAKE) test BUILD_DIR=build-debug BUILD_TYPE=Debug

clean:
	rm -rf build build-debug
