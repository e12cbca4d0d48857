ardour {
	["type"]    = "dsp",
	name        = "KWO Test Notes",
	category    = "Utility",
	license     = "MIT",
	author      = "KWO Emulator contributors",
	description = [[The notes of the host tests. While the transport stands and "Probe" is
on it plays key 69 for 0.3 s every second, so that the session can wait for
the instrument to sound; once the transport rolls it plays the list below,
its times being timeline positions: a note starts in the cycle whose
transport position reaches it, however many cycles the transport took to
start moving. The samples of the rolling cycles up to the first note on are
left in the shared memory's first integer (-1 until then), for the
session's log: more than the note's position when the transport stood for
cycles after it was said to roll.]]
}

-- { start in seconds, key, length in seconds }
local NOTES = {
	-- @NOTES@
}
local VELOCITY = 100

local rate = 48000
-- The transport position up to which the notes have been sent: a cycle
-- that does not move the transport sends nothing again.
local sent_to = 0
-- The samples of the cycles since the transport was first seen rolling.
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
	self:shmem ():allocate (1)
	self:shmem ():to_int (0):array ()[1] = -1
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
	local at = Session:transport_sample ()
	local a = math.max (at, sent_to)
	local b = at + n_samples
	rolled = rolled + n_samples
	if b <= a then return end
	for _, n in ipairs (NOTES) do
		local on = math.floor (n[1] * rate + 0.5)
		local off = math.floor ((n[1] + n[3]) * rate + 0.5)
		if on >= a and on < b then
			send (on - at, { 0x90, n[2], VELOCITY })
			local first = self:shmem ():to_int (0):array ()
			if first[1] < 0 then first[1] = rolled - n_samples + (on - at) end
		end
		if off >= a and off < b then send (off - at, { 0x80, n[2], 0 }) end
	end
	sent_to = b
end
