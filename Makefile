# The two commands of the README, and a few helpers around them.
PRESET ?= default

.PHONY: all deps configure build run test demo bench asan tsan fuzz format clean

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

run: build
	@bash scripts/run build/$(PRESET)/Vantrel.app/Contents/MacOS/vantrel

test: build
	@ctest --preset $(PRESET)

demo: build
	@bash scripts/demo build/$(PRESET)

bench: build
	@bash scripts/bench build/$(PRESET)

asan:
	@$(MAKE) --no-print-directory test PRESET=asan

tsan:
	@$(MAKE) --no-print-directory test PRESET=tsan

fuzz: deps
	@bash scripts/fuzz

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf build
