// The CLAP entry: filled in by the CLAP wrapper.
