"""Stand-in for the in-house library's byte maps."""
