/* The front panel link. The panel controller sends 4-byte messages, a
   command byte (bit 7 set) and three data bytes; a command byte always
   starts a new message, and data bytes without one are dropped. Each
   complete message is counted in the status block and shown on the screen;
   switches also go to the core. */
#include "panel.h"

#include "os.h"
#include "screen.h"

enum {
    PANEL_SWITCH_RELEASE = 0x90,
    PANEL_SWITCH_PRESS = 0x91,
    PANEL_SWITCH_BANK = 0xB2,
    PANEL_TOUCH = 0x94,
    PANEL_DIAL = 0x95,
    PANEL_ANALOG = 0xB5,
    PANEL_KNOB = 0xC0,
    PANEL_STATE_REQUEST = 0xFC,
};

#define SWITCHES 26u
#define ANALOGS_SHOWN 4u
#define KNOBS 8u

/* The panel's number (bank * 8 + bit) of each panel switch. */
static const uint8_t SWITCH_NUMBERS[SWITCHES] = {
    0x00, 0x01, 0x02, 0x18, 0x19, 0x1A, 0x10, 0x11, 0x12, 0x08, 0x09, 0x0A, 0x20,
    0x21, 0x22, 0x2C, 0x2D, 0x2E, 0x33, 0x34, 0x35, 0x36, 0x3B, 0x3C, 0x3D, 0x3E,
};

/* Touch calibration: raw 10-bit readings against calibrated values, which
   run against the screen's axes (pixel = last pixel - calibrated value). */
#define CALIBRATION_POINTS 17u
static const uint16_t CALIBRATION_RAW[CALIBRATION_POINTS] = {
    0, 32, 64, 128, 192, 256, 320, 384, 448, 512, 576, 640, 704, 768, 832, 896, 1023,
};
static const uint16_t CALIBRATION_X[CALIBRATION_POINTS] = {
    0, 7, 20, 45, 70, 95, 120, 146, 169, 192, 216, 239, 262, 286, 309, 319, 319,
};
static const uint16_t CALIBRATION_Y[CALIBRATION_POINTS] = {
    0, 6, 16, 36, 55, 75, 94, 114, 132, 152, 171, 191, 210, 230, 239, 239, 239,
};

static struct {
    uint8_t message[4];
    unsigned length; /* bytes of `message` received; 0 while waiting for a command */
    unsigned touch_raw_x;
    int dial;
} p;

/* The pixel of a raw touch reading: the calibration interpolated linearly
   between its points, subtracted from the last pixel, to the nearest pixel. */
static unsigned touch_pixel(const uint16_t* calibrated, unsigned last, unsigned raw) {
    if (raw > 1023) raw = 1023;
    unsigned k = 0;
    while (k + 2 < CALIBRATION_POINTS && raw > CALIBRATION_RAW[k + 1]) ++k;
    const unsigned span = CALIBRATION_RAW[k + 1] - CALIBRATION_RAW[k];
    /* (last - calibrated value) * span, exact */
    const unsigned scaled =
        (last - calibrated[k]) * span - (calibrated[k + 1] - calibrated[k]) * (raw - CALIBRATION_RAW[k]);
    return (2 * scaled + span) / (2 * span);
}

static int switch_index(unsigned number) {
    for (unsigned i = 0; i < SWITCHES; ++i)
        if (SWITCH_NUMBERS[i] == number) return (int)i;
    return -1;
}

static void switch_changed(unsigned number, int pressed) {
    const int i = switch_index(number);
    if (i < 0) return;
    screen_switch((unsigned)i, pressed);
    os_switch((unsigned)i, pressed);
}

/* The eight switches of one bank, as the full state report gives them: the
   lamps follow, the core hears of no press. */
static void switch_bank(unsigned bank, unsigned bits) {
    for (unsigned bit = 0; bit < 8; ++bit) {
        const int i = switch_index(8 * bank + bit);
        if (i >= 0) screen_switch((unsigned)i, bits >> bit & 1);
    }
}

static void touch(unsigned axis, unsigned raw) {
    if (axis == 0) {
        p.touch_raw_x = raw;
        return;
    }
    if (axis != 1) return;
    if (p.touch_raw_x == 0 && raw == 0) {
        screen_touch(0, 0, 0);
        os_touch(0, 0, 0);
        return;
    }
    const unsigned x = touch_pixel(CALIBRATION_X, 319, p.touch_raw_x);
    const unsigned y = touch_pixel(CALIBRATION_Y, 239, raw);
    screen_touch(1, x, y);
    os_touch(1, x, y);
}

/* A 10-bit value in data bytes 2 (bits 0-5) and 3 (bits 6-9). */
static unsigned ten_bits(const uint8_t* m) { return (m[2] & 0x3Fu) | (m[3] & 0xFu) << 6; }

static void dispatch(const uint8_t* m) {
    ++TESTOS_STATUS->panel_messages;
    switch (m[0]) {
        case PANEL_SWITCH_PRESS:
        case PANEL_SWITCH_RELEASE:
            if (m[2] < 8) switch_changed(8u * m[1] + m[2], m[0] == PANEL_SWITCH_PRESS);
            break;
        case PANEL_SWITCH_BANK:
            switch_bank(m[1], (m[2] & 0xFu) | (m[3] & 0xFu) << 4);
            break;
        case PANEL_KNOB:
            if (m[1] < KNOBS) screen_knob(m[1], m[2]);
            break;
        case PANEL_DIAL:
            p.dial += (int8_t)((m[2] & 0xFu) | (m[3] & 0xFu) << 4);
            screen_dial(p.dial);
            break;
        case PANEL_ANALOG:
            if (m[1] < ANALOGS_SHOWN) screen_analog(m[1], ten_bits(m));
            break;
        case PANEL_TOUCH:
            touch(m[1], ten_bits(m));
            break;
        default:
            break;
    }
}

void panel_init(void) {
    static const uint8_t request[4] = {PANEL_STATE_REQUEST, 0, 0, 0};
    panel_send(request, sizeof request);
}

void panel_receive(uint8_t byte) {
    if (byte & 0x80) {
        p.message[0] = byte;
        p.length = 1;
        return;
    }
    if (p.length == 0) return;
    p.message[p.length++] = byte;
    if (p.length < 4) return;
    p.length = 0;
    dispatch(p.message);
}
