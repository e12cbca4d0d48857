// The applet's resource numbers, for its resource script and its code.
#pragma once

#define IDI_PANLET 101
#define IDS_PANLET_INFO 2
#define IDS_PANLET_NOT_FOUND 3
#define IDS_PANLET_NAME 48
