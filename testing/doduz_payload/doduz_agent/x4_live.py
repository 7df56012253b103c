#!/usr/bin/env python3
# Stand-in for the agent program x4_live.py (the real one is not part of this project).
