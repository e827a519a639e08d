# The full test command's stages and what each waits for; scripts/test.sh
# runs it as `make -k -j JOBS -f scripts/test.mk`, so that every stage whose
# inputs are ready runs beside the others: the six trees build at once,
# sharing the job count through make's job server (scripts/build-tree.sh),
# and each tree's tests begin as soon as it is built, so that the Wine suite,
# the packages and the fuzz runs go on beside the sanitizer runs. Each stage
# writes its output to build-logs/ and prints one line when it ends
# (scripts/stage.sh); a stage that fails leaves the others running and the
# stages that wait for it unrun. Any stage can be run alone, with what it
# waits for: `make -f scripts/test.mk test-tsan JOBS=8`.

JOBS ?= 2
STAGE := scripts/stage.sh

# The tests ThreadSanitizer runs, straight from the test executable: the
# suites written for the threaded pieces (the PNG writer's segments and its
# save written ahead, the PNG read in two stages, the JPEG decode overlapped
# with its save, the overlapped conversions), for the thread layer and the
# pool, for pictures decoded on several threads at once, for the console's
# holds, for the alpha pass on every road a picture's rows take, and for
# runs of several files side by side in the test process with every
# allocation, thread start and held line refused in turn; and one
# process test, the run of many files with 1 to 16 in flight, whose child
# tool is this tree's (a race reported there ends it with status 66, which
# the test sees). Every other test also runs with the test program's pool
# but not under ThreadSanitizer, nor does any other process test.
TSAN_FILTER := PngSegments.*:PngWriter.*:PngWriteAheadTest.*:PngReadStages.*:ConvertOverlap.*:JpegRowsFinal.*:JpegOverlap.*:ConvertJpegOverlap.*:Threads.*:Pool.*:SideBySide.*:ConsoleHolds.*:RunSideBySideFaults.*:ImagePass.*:RunSideBySide.EveryCountOfFilesInFlightGivesTheSameRun

ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
CTEST := ctest --no-tests=error --output-on-failure -j$(JOBS)

.PHONY: all layering build-default build-plain build-asan build-tsan build-win build-fuzz \
        test-default test-plain test-asan test-tsan windows packages fuzz

all: layering test-default test-plain test-asan test-tsan windows packages fuzz

layering:
	@$(STAGE) $@ scripts/check-includes.sh

# The trees: configured, then built as sub-makes of this one (the + hands
# them the job server).
build-default:
	+@$(STAGE) --jobserver $@ sh -c 'scripts/configure.sh default && scripts/build-tree.sh build'
build-plain:
	+@$(STAGE) --jobserver $@ sh -c 'scripts/configure.sh plain && scripts/build-tree.sh build-plain tarvel_tests'
build-asan:
	+@$(STAGE) --jobserver $@ sh -c 'scripts/configure.sh asan && scripts/build-tree.sh build-asan'
build-tsan:
	+@$(STAGE) --jobserver $@ sh -c 'scripts/configure.sh tsan && scripts/build-tree.sh build-tsan tarvel_tests'
build-win:
	+@$(STAGE) --jobserver $@ scripts/build-windows.sh -DTARVEL_WERROR=ON
build-fuzz:
	+@$(STAGE) --jobserver $@ scripts/fuzz.sh build

# Every test, all five labels (unit, unit-corpus, process, process-corpus,
# package).
test-default: build-default
	@$(STAGE) $@ $(CTEST) --test-dir build
# The fast paths compiled out: the unit tests, the golden table among them,
# must hold on the plain twins alone; the process tests are build/'s.
test-plain: build-plain
	@$(STAGE) $@ $(CTEST) --test-dir build-plain -L unit
test-asan: build-asan
	@$(STAGE) $@ env $(ASAN_ENV) $(CTEST) --test-dir build-asan
test-tsan: build-tsan
	@$(STAGE) $@ env $(TSAN_ENV) build-tsan/tests/tarvel_tests '--gtest_filter=$(TSAN_FILTER)'

# The Windows executable's resources, then the Wine suite against the Linux
# build.
windows: build-win build-default
	@$(STAGE) $@ sh -c '/usr/bin/python3 scripts/check-win-resources.py build-win/tarvel.exe && scripts/test-windows.sh build-win/tarvel.exe build/tarvel'
# Both packages made as a release makes them (the trees are built, so
# package.sh builds nothing), after the default tree's own package test:
# lintian reports no error and no warning on the .deb, which is unpacked into
# a scratch root whose tarvel converts the sample; the zip holds what its
# test lists.
packages: build-win test-default
	@$(STAGE) $@ sh -c 'scripts/package.sh && /usr/bin/python3 tests/package_test.py built build-pkg'
# A generous per-input limit: near the size floor one input may take seconds
# under the sanitizers, which is allowed; a runaway still fails.
fuzz: build-fuzz
	@$(STAGE) $@ env FUZZ_TIMEOUT=$${FUZZ_TIMEOUT:-30} scripts/fuzz.sh 20
