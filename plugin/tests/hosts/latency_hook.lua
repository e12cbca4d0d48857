-- The body of an Ardour editor hook (the GUI's Lua, on its UI thread), called
-- on each of Ardour's signals; hosts.py hands it over as the hook's factory.
-- Every tenth of a second it appends the track "Synth"'s latency to
-- $KWO_LATENCY_DIR/hook.txt when it changes ("latency N"); once hosts.py has
-- made $KWO_LATENCY_DIR/go (the editor is open) it turns the backend's block
-- to $KWO_BLOCK_AFTER ("block N: R", R the backend's answer).
local dir = os.getenv ("KWO_LATENCY_DIR")
local block_after = tonumber (os.getenv ("KWO_BLOCK_AFTER"))
local said = nil
local turned = false

local function say (text)
	local f = io.open (dir .. "/hook.txt", "a")
	f:write (text .. "\n")
	f:close ()
end

return function (signal, ...)
	if signal ~= LuaSignal.LuaTimerDS or Session == nil then return end
	local ok, err = pcall (function ()
		local route = Session:route_by_name ("Synth")
		if route:isnil () then return end
		local latency = route:signal_latency ()
		if latency ~= said then
			said = latency
			say ("latency " .. latency)
		end
		if not turned then
			local go = io.open (dir .. "/go", "r")
			if go then
				go:close ()
				turned = true
				say ("block " .. block_after .. ": " .. Session:engine ():set_buffer_size (block_after))
			end
		end
	end)
	if not ok then say ("error " .. tostring (err)) end
end
