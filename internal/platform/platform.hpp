// The platform layer: everything that differs between operating systems,
// one header a concern. This header gathers them all for the files that
// have not yet named the ones they use.
#pragma once

#include "platform/console.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/interfaces.hpp"
#include "platform/netfacts.hpp"
#include "platform/peer_user.hpp"
#include "platform/processes.hpp"
#include "platform/sockets.hpp"
