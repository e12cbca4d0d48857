// region
