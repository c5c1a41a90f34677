"""The time-series service, as far as the clients need one.

It connects to a server centre through ``vun.tx``, listens on its channel (by default
"system_management") and answers each request on the reply channel the request names.
It keeps a tag tree (``tree``; it starts from seed_tree.json) that every operation reads and
changes, whichever client sends it. Operations are entries of ``handlers.OPERATIONS``, their
result codes those of ``results``; fault plans (``faults``) make it answer late, wrongly or not
at all, and set the progress texts it sends before an answer. ``process.ServiceProcess`` runs
it as a child process and steers it; ``python -m service --help`` tells how to run it by hand.
"""
