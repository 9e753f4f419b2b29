"""The benchmark of the controller against the least work its jobs need (make bench)."""
