"""The event engine's native modules: topics, messages and hooks, the engine loop and its driver."""
