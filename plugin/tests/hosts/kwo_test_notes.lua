ardour {
	["type"]    = "dsp",
	name        = "KWO Test Notes",
	category    = "Utility",
	license     = "MIT",
	author      = "KWO Emulator contributors",
	description = [[The notes of the host tests. While the transport stands and "Probe" is
on it plays key 69 for 0.3 s every second, so that the session can wait for
the instrument to sound; once the transport rolls it plays the list below,
its times counted in samples from the first rolling cycle.]]
}

-- { start in seconds, key, length in seconds }
local NOTES = {
	-- @NOTES@
}
local VELOCITY = 100

local rate = 48000
local rolled = 0
local idle = 0
local idle_key_down = false
local has_rolled = false

function dsp_ioconfig ()
	return { { midi_in = 1, midi_out = 1, audio_in = 0, audio_out = 0 }, }
end

function dsp_params ()
	return { { ["type"] = "input", name = "Probe", min = 0, max = 1, default = 1, toggled = true }, }
end

function dsp_init (r)
	rate = math.floor (r)
end

function dsp_run (_, _, n_samples)
	local cnt = 1
	local function send (offset, data)
		midiout[cnt] = { time = offset + 1, data = data }
		cnt = cnt + 1
	end

	-- once the transport has rolled, the probe stays off
	if Session:transport_rolling () then has_rolled = true end
	local probe = CtrlPorts:array ()[1] > 0 and not has_rolled
	if idle_key_down and not probe then
		send (0, { 0x80, 69, 0 }); idle_key_down = false
	end
	if not has_rolled then
		if not probe then return end
		-- the probe note, on at each second's start and off 0.3 s later
		local a = idle
		local b = idle + n_samples
		for k = math.floor (a / rate), math.floor ((b - 1) / rate) do
			local on = k * rate
			local off = on + math.floor (0.3 * rate)
			if on >= a and on < b then send (on - a, { 0x90, 69, VELOCITY }); idle_key_down = true end
			if off >= a and off < b then send (off - a, { 0x80, 69, 0 }); idle_key_down = false end
		end
		idle = b
		return
	end
	local a = rolled
	local b = rolled + n_samples
	for _, n in ipairs (NOTES) do
		local on = math.floor (n[1] * rate + 0.5)
		local off = math.floor ((n[1] + n[3]) * rate + 0.5)
		if on >= a and on < b then send (on - a, { 0x90, n[2], VELOCITY }) end
		if off >= a and off < b then send (off - a, { 0x80, n[2], 0 }) end
	end
	rolled = b
end
