classdef Outlet < handle
% OUTLET  Publishes one stream.
%   outlet = navo.Outlet(NAME, TYPE, CHANNELS, RATE, FORMAT, SOURCE_ID)
%   outlet = navo.Outlet(..., 'desc', d, 'chunk_size', 0, 'max_buffered', 360)
%   outlet.push_sample(x)          x: one value per channel (a column or a row); stamped now
%   outlet.push_sample(x, stamp)
%   outlet.push_chunk(X)           X: channels x n, one column per sample; the last stamped
%   outlet.push_chunk(X, stamps)   now, the earlier ones spaced back by 1/RATE; or one stamp
%                                  per sample, or one for the last sample
%   ok = outlet.wait_for_consumers(TIMEOUT), outlet.have_consumers(), outlet.info()
% RATE is in samples a second (0: irregular). FORMAT is 'float32', 'double64', 'string',
% 'int32', 'int16', 'int8' or 'int64'; numbers convert to it (rounded and saturated for the
% integer formats), and a text stream takes a cell array of text. d is the description
% document as a struct: each field an element, text and numbers as values, structs as
% elements, struct and cell arrays as repeated elements, e.g.
%   d.channels.channel = struct('label', {'x', 'y'}, 'unit', 'm');
% The stream ends for its consumers when the outlet is cleared or with close().
  properties (SetAccess = private)
    name = '';
    channel_count = 0;
    channel_format = '';
  end
  properties (Access = private)
    id = [];
  end
  methods
    function self = Outlet(name, type, channel_count, nominal_srate, channel_format, source_id, varargin)
      if nargin < 5
        error('navo:argument', 'usage: navo.Outlet(NAME, TYPE, CHANNELS, RATE, FORMAT[, SOURCE_ID], ...)');
      end
      if nargin < 6, source_id = ''; end
      options = navo.Inlet.options(struct('desc', [], 'chunk_size', 0, 'max_buffered', 360), varargin);
      self.id = navo_mex('outlet_create', name, type, channel_count, nominal_srate, ...
                         channel_format, source_id, options.desc, options.chunk_size, ...
                         options.max_buffered);
      self.name = name;
      self.channel_count = channel_count;
      self.channel_format = channel_format;
    end
    function push_sample(self, x, stamp)
      if nargin < 3, stamp = 0.0; end
      if numel(x) ~= self.channel_count
        error('navo:argument', 'a sample of this stream has %d values, not %d', self.channel_count, numel(x));
      end
      navo_mex('outlet_push', self.handle(), self.channel_format, reshape(x, [], 1), stamp);
    end
    function push_chunk(self, X, stamps)
      if nargin < 3, stamps = 0.0; end
      navo_mex('outlet_push', self.handle(), self.channel_format, X, stamps);
    end
    function ok = wait_for_consumers(self, timeout)
      if nargin < 2, timeout = 32000000.0; end
      ok = navo_mex('outlet_wait_for_consumers', self.handle(), timeout);
    end
    function ok = have_consumers(self)
      ok = navo_mex('outlet_have_consumers', self.handle());
    end
    function d = info(self)
      d = navo_mex('outlet_info', self.handle());
    end
    function close(self)
      if ~isempty(self.id)
        navo_mex('outlet_destroy', self.id);
        self.id = [];
      end
    end
    function delete(self)
      self.close();
    end
  end
  methods (Access = private)
    function h = handle(self)
      if isempty(self.id)
        error('navo:argument', 'this outlet is closed');
      end
      h = self.id;
    end
  end
end
