// discover
