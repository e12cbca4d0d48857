-- ardour7-lua: a session on the Dummy backend whose MIDI track holds the
-- plug-in. Read from the environment:
--   KWO_SESSION_DIR, KWO_SESSION_RATE   the session's folder and sample rate
--   KWO_BLOCK_BEFORE, KWO_LATENCY_BEFORE the backend's block, and the track's
--                                       latency at it
--   KWO_BLOCK_AFTER, KWO_LATENCY_AFTER  a larger block, and the track's latency
--                                       once the plug-in has met a block of it
-- Without KWO_LATENCY_CHANGE it runs at the first block, saves the session and
-- prints the track's and the plug-in's ids ("latency: ids ROUTE PROCESSOR")
-- for the editor's window. With it, no editor is open: the backend runs at the
-- larger block from the start, so the plug-in, activated with the latency of
-- smaller blocks, finds a larger one on its audio thread; the track's latency
-- must follow within 30 s, and a save (a host call on the UI thread) keeps it.
local dir = os.getenv ("KWO_SESSION_DIR")
local rate = tonumber (os.getenv ("KWO_SESSION_RATE"))
local change = os.getenv ("KWO_LATENCY_CHANGE") ~= nil
local block = tonumber (os.getenv (change and "KWO_BLOCK_AFTER" or "KWO_BLOCK_BEFORE"))
local latency = tonumber (os.getenv (change and "KWO_LATENCY_AFTER" or "KWO_LATENCY_BEFORE"))

local function fail (text)
	print ("latency: " .. text)
	os.exit (1)
end

if not AudioEngine:set_backend ("None (Dummy)", "", "") then fail ("no Dummy backend") end
if AudioEngine:set_buffer_size (block) ~= 0 then fail ("no block of " .. block) end
if not create_session (dir, "latency", rate) then fail ("no session in " .. dir) end

dofile (os.getenv ("KWO_HOSTS_DIR") .. "/synth_track.lua")
local track = kwo_synth_track (fail)

-- Polls the track's latency every 0.1 s until it is `want`, at most 30 s.
local function reaches (want)
	for i = 1, 300 do
		if track:signal_latency () == want then return true end
		ARDOUR.LuaAPI.usleep (100000)
	end
	return false
end

if not reaches (latency) then
	fail ("the track's latency is " .. track:signal_latency () .. " after 30 s, not " .. latency)
end
Session:save_state ("")
if track:signal_latency () ~= latency then
	fail ("the track's latency is " .. track:signal_latency () .. " after the save")
end
if not change then
	print ("latency: ids " .. track:to_stateful ():id ():to_s () .. " "
		.. track:nth_plugin (0):to_stateful ():id ():to_s ())
end
close_session ()
print ("latency: done")
