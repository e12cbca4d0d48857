ardour {
	["type"]    = "dsp",
	name        = "KWO Test Click",
	category    = "Utility",
	license     = "MIT",
	author      = "KWO Emulator contributors",
	description = [[A reference for the host tests' takes: silence, and one full-scale sample
at the timeline position below, in the cycle whose transport position
reaches it, as "KWO Test Notes" places its notes.]]
}

-- The click's place on the timeline, in seconds.
local AT = 0
-- @AT@

local rate = 48000
local sent_to = 0

function dsp_ioconfig ()
	return { { audio_in = 0, audio_out = 1 }, }
end

function dsp_init (r)
	rate = math.floor (r)
end

function dsp_run (_, outs, n_samples)
	local out = outs[1]:array ()
	for i = 1, n_samples do out[i] = 0 end
	if not Session:transport_rolling () then return end
	local at = Session:transport_sample ()
	local a = math.max (at, sent_to)
	local b = at + n_samples
	if b <= a then return end
	local click = math.floor (AT * rate + 0.5)
	if click >= a and click < b then out[click - at + 1] = 1 end
	sent_to = b
end
