"""Stand-in for the in-house event engine package."""
