"""Allocator structures: heap and shared-memory pooled allocators and the allocator templates."""
