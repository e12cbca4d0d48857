// The VST3 factory: filled in by the VST3 wrapper.
