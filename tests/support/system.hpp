// What a test asks of the system it runs on.
#pragma once

namespace testsupport {

// Open descriptors of this process, or of process `pid`; -1 where the
// system does not list them (Windows: callers then skip their descriptor
// checks; under Wine the list would be Wine's own).
int OpenFds();
int OpenFds(int pid);

// True when this Windows test runs under Wine rather than Windows.
bool UnderWine();

}  // namespace testsupport
