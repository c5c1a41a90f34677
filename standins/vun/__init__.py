"""vun: messaging with a server centre.

The one module that matters is ``vun.tx``; import it as ``from vun import tx`` or
``import vun.tx``.
"""
