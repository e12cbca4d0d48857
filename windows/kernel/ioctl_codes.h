// The private device-control codes of a unit's ControlDevice, which every
// user-mode part of the package sends: device type 0x22 (FILE_DEVICE_UNKNOWN),
// any access, a function number 0x80D..0x890 and the transfer method. Plain
// macros, so that user-mode programs include this header as it is.
#pragma once

#define TVKD_IOCTL_CODE(function, method) ((0x22u << 16) | ((function) << 2) | (method))
#define TVKD_METHOD_NEITHER 3u

#define TVKD_IOCTL_GET_HOST_CONTROLLER TVKD_IOCTL_CODE(0x80Fu, TVKD_METHOD_NEITHER)
#define TVKD_IOCTL_GET_CONFIG TVKD_IOCTL_CODE(0x87Au, TVKD_METHOD_NEITHER)
#define TVKD_IOCTL_SET_CONFIG TVKD_IOCTL_CODE(0x87Bu, TVKD_METHOD_NEITHER)
// The five no-op codes, functions 0x88C..0x890.
#define TVKD_IOCTL_NOP1 TVKD_IOCTL_CODE(0x88Cu, TVKD_METHOD_NEITHER)
#define TVKD_IOCTL_NOP2 TVKD_IOCTL_CODE(0x88Du, TVKD_METHOD_NEITHER)
#define TVKD_IOCTL_SET_PARAMETER TVKD_IOCTL_CODE(0x88Eu, TVKD_METHOD_NEITHER)
#define TVKD_IOCTL_GET_PARAMETERS TVKD_IOCTL_CODE(0x88Fu, TVKD_METHOD_NEITHER)
#define TVKD_IOCTL_NOP3 TVKD_IOCTL_CODE(0x890u, TVKD_METHOD_NEITHER)
