# Two commands do all set-up on a fresh Debian 12 machine:
#   make run   build and run the agent in the foreground on the mock source
#   make test  build with sanitizers and run the whole suite
# Further:
#   make tsan  ThreadSanitizer build and run of the runtime, local-client and cloud-client tests
#   make bench optimised build with the benchmarks, then run them
#   make fuzz  coverage-guided fuzzing of the input readers, FUZZ_SECONDS per target
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 300

.PHONY: deps run test tsan build bench fuzz clean format

deps:
	./scripts/install-deps

build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

run: deps
	./scripts/run-agent

test: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan: deps
	JOBS=$(JOBS) ./scripts/ci-extra tsan

bench: deps
	cmake --preset release -DAMBRIX_BUILD_BENCH=ON
	cmake --build --preset release -j $(JOBS)
	for b in build/release/bench/*_bench; do "$$b" --benchmark_out="$$b.json" --benchmark_out_format=json || exit 1; done
	build/release/bench/whole_agent --summaries build/release/bench

# The fuzz targets with coverage feedback, FUZZ_SECONDS each (make test only
# replays their corpora and a short seeded mutation run).
fuzz: deps
	cmake --preset asan -B build/fuzz -DAMBRIX_FUZZ_COVERAGE=ON
	cmake --build build/fuzz -j $(JOBS) --target ambrix_fuzz
	tests/fuzz/run build/fuzz $(FUZZ_SECONDS) $(JOBS)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
