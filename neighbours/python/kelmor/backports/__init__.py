"""Backported helpers: 128-bit integer limits."""
