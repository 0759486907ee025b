"""kelmor: the in-house library modules that tramsel binds to (stand-ins built with this project)."""
