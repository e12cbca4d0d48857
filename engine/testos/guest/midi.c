/* MIDI in and out: channel messages on channel 1 with running status, SysEx
   (real-time bytes may stand inside it), the real-time messages, four
   voices, patch select and the timed active sensing. */
#include "dsp.h"
#include "os.h"
#include "screen.h"

/* Longest SysEx message kept; longer ones are dropped whole. */
#define SYSEX_MAX 1100u
#define SENSING_PERIOD (OS_CYCLES_PER_SECOND / 1000u * 300u)
/* Also the initial bank_msb, so a program change works before any bank select arrives. */
#define USER_BANK 87u

struct voice {
    uint8_t note;
    uint8_t sounding;
    uint32_t increment;
    uint32_t started; /* order of note-ons: the smallest has sounded longest */
};
static struct voice voices[DSP_VOICES];
static uint32_t note_order;

static uint8_t running; /* channel status for running status, 0 when none */
static uint8_t common;  /* system common status awaiting data, 0 when none */
static uint8_t data[2];
static unsigned have; /* data bytes collected */
static uint8_t sysex[SYSEX_MAX];
static unsigned sysex_length;
static uint8_t in_sysex;
static uint8_t sysex_overflow;

static uint8_t bank_msb = USER_BANK;
static uint8_t bank_lsb;
static uint16_t song_position;

static void draw_voice(unsigned v) {
    if (os_is_nq()) screen_voice(v, voices[v].sounding);
}

/* Picks a voice in three steps: one already sounding this note, else the first silent one, else
   the one sounding longest. Retriggering the same voice keeps a note from occupying two. */
static void note_on(uint8_t note) {
    TESTOS_STATUS->note_ons++;
    unsigned v = DSP_VOICES;
    for (unsigned i = 0; i < DSP_VOICES; i++)
        if (voices[i].sounding && voices[i].note == note) v = i;
    for (unsigned i = 0; i < DSP_VOICES && v == DSP_VOICES; i++)
        if (!voices[i].sounding) v = i;
    if (v == DSP_VOICES) {
        v = 0;
        /* The unsigned difference keeps the order right when note_order wraps: 3 - 5 gives
           0xFFFFFFFE, above 0x80000000, so the voice started at 3 is the older. */
        for (unsigned i = 1; i < DSP_VOICES; i++)
            if (voices[i].started - voices[v].started > 0x80000000u) v = i;
    }
    voices[v].note = note;
    voices[v].sounding = 1;
    voices[v].started = ++note_order;
    /* The tuning is read at note-on. */
    voices[v].increment = dsp_increment(note, params_coarse(), params_fine());
    dsp_voice(v, voices[v].increment, 1);
    draw_voice(v);
}

/* A note whose voice was taken over by another matches nothing here, so the newer note plays on. */
static void note_off(uint8_t note) {
    for (unsigned v = 0; v < DSP_VOICES; v++)
        if (voices[v].sounding && voices[v].note == note) {
            voices[v].sounding = 0;
            dsp_voice(v, voices[v].increment, 0);
            draw_voice(v);
        }
}

void midi_all_off(void) {
    /* Every voice silent first: drawing a lamp takes longer than a frame. */
    unsigned silenced = 0;
    for (unsigned v = 0; v < DSP_VOICES; v++)
        if (voices[v].sounding) {
            voices[v].sounding = 0;
            dsp_voice(v, voices[v].increment, 0);
            /* sounding is already 0 by the second loop, so the mask remembers which lamps to
               redraw; voices 1 and 3 give binary 1010. */
            silenced |= 1u << v;
        }
    for (unsigned v = 0; v < DSP_VOICES; v++)
        if (silenced & (1u << v)) draw_voice(v);
}

static void control_change(uint8_t number, uint8_t value) {
    if (number == 0)
        bank_msb = value;
    else if (number == 32)
        bank_lsb = value;
    else if (number == 120 || number == 123)
        midi_all_off();
    else if (number >= 20 && number <= 24)
        params_controller(number - 20u, value);
}

static void program_change(uint8_t program) {
    /* In a card mode the program goes to the card whatever the bank. */
    if (card_mode()) {
        card_program(program);
        return;
    }
    if (bank_msb != USER_BANK || !os_is_nq()) return;
    /* Bank LSB 1 with program 5 selects slot 133; an LSB above 3 counts as 3. */
    const unsigned slot = (bank_lsb > 3 ? 3u : bank_lsb) * 128u + program;
    params_select(slot > USER_SLOTS - 1 ? USER_SLOTS - 1 : slot);
}

/* For a message with one data byte, d1 is left over from earlier input and must not be used. */
static void channel_message(uint8_t status, uint8_t d0, uint8_t d1) {
    if ((status & 0x0F) != 0) return; /* channel 1 only */
    switch (status & 0xF0) {
        case 0x80:
            note_off(d0);
            break;
        case 0x90:
            /* MIDI treats a note-on of velocity 0 as a note-off, which lets senders stay in
               running status. */
            if (d1 == 0)
                note_off(d0);
            else
                note_on(d0);
            break;
        case 0xB0:
            control_change(d0, d1);
            break;
        case 0xC0:
            program_change(d0);
            break;
        default:
            break;
    }
}

static void real_time(uint8_t byte) {
    switch (byte) {
        case 0xF8:
            TESTOS_STATUS->midi_clocks++;
            break;
        case 0xFA: /* Start */
        case 0xFB: /* Continue */
            if (os_is_nq()) screen_transport(1);
            break;
        case 0xFC: /* Stop */
            if (os_is_nq()) screen_transport(0);
            break;
        default:
            break;
    }
}

static unsigned data_bytes(uint8_t status) {
    switch (status) {
        case 0xF1:
        case 0xF3:
            return 1;
        case 0xF2:
            return 2;
        default:
            break;
    }
    if (status >= 0xF0) return 0;
    /* The mask drops bit 4, so Cn and Dn both match, while En still takes two bytes. */
    return (status & 0xE0) == 0xC0 ? 1 : 2; /* program change and channel pressure: 1 */
}

static void sysex_end(void) {
    in_sysex = 0;
    /* One cell must be left for F7, so the longest message handed on is 1100 bytes with F0 and F7
       counted. */
    if (sysex_overflow || sysex_length >= SYSEX_MAX) return;
    sysex[sysex_length++] = 0xF7;
    if (card_mode())
        card_sysex(sysex, sysex_length);
    else if (params_sysex(sysex, sysex_length))
        TESTOS_STATUS->dt1s++;
}

void midi_receive(uint8_t byte) {
    /* Handled before any parser state is touched, so a clock byte between two data bytes or inside
       SysEx disturbs neither. */
    if (byte >= 0xF8) {
        real_time(byte);
        return;
    }
    if (in_sysex) {
        if (byte < 0x80) {
            if (sysex_length < SYSEX_MAX)
                sysex[sysex_length++] = byte;
            else
                sysex_overflow = 1;
            return;
        }
        if (byte == 0xF7) {
            sysex_end();
            return;
        }
        /* No return here: the byte goes on below as the start of its own message. */
        in_sysex = 0; /* any other status byte ends the message unfinished */
    }
    if (byte == 0xF0) {
        in_sysex = 1;
        sysex_overflow = 0;
        sysex_length = 0;
        sysex[sysex_length++] = byte;
        /* Data bytes after a SysEx need a new status byte; until one arrives they are ignored. */
        running = 0;
        common = 0;
        return;
    }
    if (byte >= 0x80) {
        have = 0;
        if (byte >= 0xF0) {
            running = 0;
            /* A system common status without data leaves both states 0, so stray data after it is
               dropped. */
            common = data_bytes(byte) ? byte : 0;
        } else {
            running = byte;
            common = 0;
        }
        return;
    }
    const uint8_t status = common ? common : running;
    if (!status) return;
    data[have++] = byte;
    if (have < data_bytes(status)) return;
    /* running survives, so 90 3C 40 3E 40 plays two notes from one status byte. */
    have = 0;
    if (common) {
        /* The low seven bits come first: 10 02 gives 16 + 256 = 272. */
        if (common == 0xF2) song_position = (uint16_t)(data[0] | (data[1] << 7));
        common = 0;
        return;
    }
    channel_message(status, data[0], data[1]);
}

void midi_sensing(void) {
    static const uint8_t sensing = 0xFE;
    if (!card_mode()) midi_send(&sensing, 1); /* a card mode sends only the card's answers */
    /* Armed in a card mode too, so that sensing resumes once the mode ends. */
    os_at(OS_JOB_SENSING, os_cycles() + SENSING_PERIOD);
}
