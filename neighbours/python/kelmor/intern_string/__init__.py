"""Interned-string pools."""
