// The channel list with its "All" button is shared with the graphs.
#pragma once

#include "graphs/channelselector.h"
