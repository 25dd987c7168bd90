# Two commands: `make run` boots the simulated SoC and runs the system's main
# job; `make test` builds and tests every target. Both set up a fresh Debian
# 12 machine first.
PRESETS := host-asan host zel tz
JOBS ?= $(shell nproc)

.PHONY: run test bootstrap build-% test-% clean

bootstrap:
	@./scripts/bootstrap.sh

build-%: bootstrap
	@cmake --preset $* >/dev/null
	@cmake --build --preset $* -j $(JOBS)

run: build-host
	@./scripts/run.sh

test: bootstrap
	@./scripts/test.sh $(PRESETS)

clean:
	rm -rf build
