-- ardour7-lua: records the plug-in's output in a new session on the Dummy
-- backend, in real time. Read from the environment:
--   KWO_SESSION_DIR, KWO_SESSION_RATE   the session's folder and sample rate
--   KWO_RECORD_SECONDS                  how long the transport rolls
-- A MIDI track holds the note generator "KWO Test Notes" in front of the
-- plug-in; an audio track records the MIDI track's two outputs, and another
-- the bus "Click" with the generator "KWO Test Click" as a reference. Says the
-- number of the backend's cycles that missed their time while it rolled.
local dir = os.getenv ("KWO_SESSION_DIR")
local rate = tonumber (os.getenv ("KWO_SESSION_RATE"))
local seconds = tonumber (os.getenv ("KWO_RECORD_SECONDS"))

local function fail (text)
	print ("record: " .. text)
	os.exit (1)
end

if not AudioEngine:set_backend ("None (Dummy)", "", "") then fail ("no Dummy backend") end
if not create_session (dir, "take", rate) then fail ("no session in " .. dir) end

dofile (os.getenv ("KWO_HOSTS_DIR") .. "/synth_track.lua")
local synth = kwo_synth_track (fail)
local notes = ARDOUR.LuaAPI.new_luaproc (Session, "KWO Test Notes")
if notes:isnil () or synth:add_processor_by_index (notes, 0, nil, true) ~= 0 then
	fail ("the note generator did not load")
end

-- A rec-enabled audio track `name` recording the `channels` outputs of
-- `source`.
local function recorder (name, channels, source)
	local tracks = Session:new_audio_track (channels, channels, nil, 1, name, ARDOUR.PresentationInfo.max_order,
		ARDOUR.TrackMode.Normal, true)
	if tracks:size () ~= 1 then fail ("no audio track " .. name) end
	local track = tracks:front ()
	track:input ():disconnect_all (nil)
	for c = 0, channels - 1 do
		if track:input ():audio (c):connect (source:output ():audio (c):name ()) ~= 0 then
			fail (name .. "'s input " .. c .. " did not connect")
		end
	end
	track:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)
	return track
end

recorder ("Take", 2, synth)

-- The reference: the bus "Click" with the click generator, which reports no
-- latency, recorded by the audio track "Ref" beside the take; the session
-- aligns both recordings by the latencies of what feeds them.
local buses = Session:new_audio_route (1, 1, nil, 1, "Click", ARDOUR.PresentationInfo.Flag.AudioBus,
	ARDOUR.PresentationInfo.max_order)
if buses:size () ~= 1 then fail ("no click bus") end
local click_bus = buses:front ()
click_bus:input ():disconnect_all (nil)
local click = ARDOUR.LuaAPI.new_luaproc (Session, "KWO Test Click")
if click:isnil () or click_bus:add_processor_by_index (click, 0, nil, true) ~= 0 then
	fail ("the click generator did not load")
end
recorder ("Ref", 1, click_bus)

-- The MIDI track's meter deflection (0 to 1, falling off slowly after a peak)
-- of the louder channel.
local function deflection ()
	local meter = synth:peak_meter ()
	return math.max (meter:meter_level (0, ARDOUR.MeterType.MeterPeak),
		meter:meter_level (1, ARDOUR.MeterType.MeterPeak))
end

-- Wait for the instrument to sound (the generator's probe note), at most 90 s.
local sounding = false
for i = 1, 900 do
	ARDOUR.LuaAPI.usleep (100000)
	if deflection () > 0.1 then
		sounding = true
		break
	end
end
if not sounding then fail ("no sound after 90 s") end
-- The probe off, and silence before the transport rolls (at most 10 s), so
-- that the take's first sound is its first note.
if not ARDOUR.LuaAPI.set_processor_param (notes, 0, 0) then fail ("the probe did not turn off") end
local quiet = 0
for i = 1, 100 do
	ARDOUR.LuaAPI.usleep (100000)
	if deflection () < 0.001 then
		quiet = quiet + 1
		if quiet == 5 then break end
	else
		quiet = 0
	end
end
if quiet < 5 then fail ("no silence 10 s after the probe") end

-- The latencies the session aligns the take with, as the roll starts and
-- after it, for the log of a take that sounds late.
local function latencies ()
	print ("record: latency synth " .. synth:signal_latency () .. " worst route " .. Session:worst_route_latency ()
		.. " worst input " .. Session:worst_input_latency () .. " worst output " .. Session:worst_output_latency ())
end
latencies ()
-- The engine's cycles that missed their time from here on (the machine
-- too busy), said before "done".
Session:reset_xrun_count ()
Session:maybe_enable_record (false)
Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep (math.floor (seconds * 1000000))
Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep (1000000)
print ("record: xruns " .. Session:get_xrun_count ())
print ("record: first note on after " .. notes:to_insert ():plugin (0):to_luaproc ():shmem ():to_int (0):array ()[1]
	.. " samples of rolling cycles")
latencies ()
Session:save_state ("")
close_session ()
print ("record: done")
