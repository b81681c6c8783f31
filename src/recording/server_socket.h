#pragma once
class TServerSocket {};
class TClientSocket {};
