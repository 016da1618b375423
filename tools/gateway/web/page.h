// The gateway's one page: the tiles, their status and the players, as one
// HTML document with its script. No state.
#pragma once

extern const char kGatewayPage[];
