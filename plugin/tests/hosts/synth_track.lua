-- ardour7-lua, for the session scripts (dofile): the MIDI track "Synth" with
-- the plug-in, from the VST3 scanner's cache, with two audio outputs.
-- Returns the track's route; `fail (text)` ends the script.
function kwo_synth_track (fail)
	local info = nil
	for p in ARDOUR.LuaAPI.list_plugins ():iter () do
		if p.name == "KWO Emulator" and p.type == ARDOUR.PluginType.VST3 then info = p end
	end
	if not info then fail ("the VST3 plug-in is not in the scanner's cache") end

	local midi = Session:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1),
		ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2), true, info, nil, nil, 1, "Synth",
		ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
	if midi:size () ~= 1 then fail ("no MIDI track") end
	return midi:front ()
end
