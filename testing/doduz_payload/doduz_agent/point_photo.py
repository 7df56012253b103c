#!/usr/bin/env python3
# Stand-in for the agent program point_photo.py (the real one is not part of this project).
