# make run   installs dependencies, builds and runs routerlab from the repository root
# make test  installs dependencies, builds and runs every test
PRESET ?= release
BUILD_DIR := build/$(PRESET)

.PHONY: deps configure build run test format clean

deps:
	@./scripts/install-deps

configure:
	@test -f $(BUILD_DIR)/build.ninja || cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET)

run: deps build
	./$(BUILD_DIR)/bin/routerlab

test: deps build
	ctest --preset $(PRESET) -j $$(nproc)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
