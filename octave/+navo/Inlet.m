classdef Inlet < handle
% INLET  Receives one stream that navo.find_streams found.
%   inlet = navo.Inlet(stream)                       recovers a restarted producer
%   inlet = navo.Inlet(stream, 'max_buffered', 360, 'recover', true)
%   [x, t] = inlet.pull_chunk(TIMEOUT, MAX_SAMPLES)  x: channels x n, t: 1 x n stamps
%   [x, t] = inlet.pull_sample(TIMEOUT)              x: channels x 1, or [] with t = []
%   d = inlet.info(TIMEOUT)                          the declaration, desc as a struct
%   c = inlet.time_correction(TIMEOUT)               t + c is on this process's clock
%   inlet.open_stream(TIMEOUT), inlet.close_stream(), inlet.lost_samples(),
%   inlet.samples_available(), inlet.ended(), inlet.recoveries(), inlet.close()
% Values come in the stream's class: single for float32, double for double64, int32, int16,
% int8 and int64 as themselves, and a cell array of text for a text stream. Stamps are on
% the producer's clock (doubles). A timeout passing is not an error: the pull returns
% nothing. The stream lost for good raises 'navo:lost'; info, open_stream and
% time_correction raise 'navo:timeout' when no answer came in time. The inlet closes when
% cleared or with close().
  properties (SetAccess = private)
    name = '';            % the stream's name
    channel_count = 0;    % values in each sample
    channel_format = '';  % 'float32', 'double64', 'string', 'int32', 'int16', 'int8', 'int64'
  end
  properties (Access = private)
    id = [];
  end
  methods
    function self = Inlet(stream, varargin)
      if ~isstruct(stream) || numel(stream) ~= 1 || ~isfield(stream, 'uid')
        error('navo:argument', 'navo.Inlet takes one stream that navo.find_streams returned');
      end
      options = struct('max_buffered', 360, 'recover', true);
      options = navo.Inlet.options(options, varargin);
      self.id = navo_mex('inlet_create', stream.uid, options.max_buffered, double(options.recover));
      self.name = stream.name;
      self.channel_count = stream.channel_count;
      self.channel_format = stream.channel_format;
    end
    function d = info(self, timeout)
      if nargin < 2, timeout = 32000000.0; end
      d = navo.Inlet.in_slices(@(t) navo_mex('inlet_info', self.handle(), t), timeout);
    end
    function open_stream(self, timeout)
      if nargin < 2, timeout = 32000000.0; end
      navo.Inlet.in_slices(@(t) navo_mex('inlet_open', self.handle(), t), timeout, false);
    end
    function close_stream(self)
      navo_mex('inlet_close', self.handle());
    end
    function c = time_correction(self, timeout)
      if nargin < 2, timeout = 32000000.0; end
      c = navo.Inlet.in_slices(@(t) navo_mex('inlet_time_correction', self.handle(), t), timeout);
    end
    function [x, t] = pull_chunk(self, timeout, max_samples)
      if nargin < 2, timeout = 0.0; end
      if nargin < 3, max_samples = 1024; end
      % Waits in slices, so that Ctrl-C (checked between calls) ends a long wait.
      h = self.handle();
      started = tic();
      while true
        remaining = timeout - toc(started);
        [x, t] = navo_mex('inlet_pull_chunk', h, self.channel_format, ...
                          max(0, min(remaining, navo.Inlet.slice)), max_samples);
        if ~isempty(t) || remaining <= navo.Inlet.slice
          return;
        end
      end
    end
    function [x, t] = pull_sample(self, timeout)
      if nargin < 2, timeout = 32000000.0; end
      [x, t] = self.pull_chunk(timeout, 1);
      if isempty(t)
        x = [];
        t = [];
      end
    end
    function n = samples_available(self)
      n = self.counts().samples_available;
    end
    function n = lost_samples(self)
      n = self.counts().lost_samples;
    end
    function e = ended(self)
      e = self.counts().ended;
    end
    function n = recoveries(self)
      n = self.counts().recoveries;
    end
    function close(self)
      if ~isempty(self.id)
        navo_mex('inlet_destroy', self.id);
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
        error('navo:argument', 'this inlet is closed');
      end
      h = self.id;
    end
    function c = counts(self)
      c = navo_mex('inlet_counts', self.handle());
    end
  end
  properties (Constant, Hidden)
    slice = 0.1;  % seconds one wait of the library lasts at most, between Ctrl-C checks
  end
  methods (Static, Hidden)
    % Calls fn(t) with t at most a slice until it does not time out or timeout seconds passed,
    % so that Ctrl-C (checked between calls) ends a long wait; the last 'navo:timeout' is
    % raised as it came.
    function result = in_slices(fn, timeout, has_result)
      if nargin < 3, has_result = true; end
      started = tic();
      while true
        remaining = timeout - toc(started);
        try
          if has_result
            result = fn(max(0, min(remaining, navo.Inlet.slice)));
          else
            fn(max(0, min(remaining, navo.Inlet.slice)));
            result = [];
          end
          return;
        catch e
          if ~strcmp(e.identifier, 'navo:timeout') || remaining <= navo.Inlet.slice
            rethrow(e);
          end
        end
      end
    end
    % Name-value pairs over the defaults; an unknown name is an error.
    function options = options(options, pairs)
      if mod(numel(pairs), 2) ~= 0
        error('navo:argument', 'options come as name, value pairs');
      end
      for k = 1:2:numel(pairs)
        if ~ischar(pairs{k}) || ~isfield(options, pairs{k})
          error('navo:argument', 'unknown option; the options are: %s', strjoin(fieldnames(options)', ', '));
        end
        options.(pairs{k}) = pairs{k + 1};
      end
    end
  end
end
