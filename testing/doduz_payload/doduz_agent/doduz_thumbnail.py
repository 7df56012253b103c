#!/usr/bin/env python3
# Stand-in for the agent program doduz_thumbnail.py (the real one is not part of this project).
