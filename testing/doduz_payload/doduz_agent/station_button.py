#!/usr/bin/env python3
# Stand-in for the agent program station_button.py (the real one is not part of this project).
