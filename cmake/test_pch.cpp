// The translation unit that kwo_test_pch builds its precompiled header with.
